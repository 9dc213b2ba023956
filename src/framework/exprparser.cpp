#include "framework/exprparser.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "framework/whitespace.h"

namespace {

// Character classes of the scanner; ASCII only, so the locale never changes what a token is.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsOperatorChar(char c) { return c != '\0' && std::strchr("&|<>=+/*%^!", c) != nullptr; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool SameName(const char* a, size_t na, const char* b, size_t nb) {
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
bool SameName(const char* a, size_t na, const char* b) { return SameName(a, na, b, std::strlen(b)); }

constexpr const char* kOperators[] = {"&", "|", "<<", ">>", "=", "<>", "<", ">", "<=",
                                      ">=", "+", "-", "*", "/", "%", "||", "^", "!"};
enum Operator {
  kAnd, kOr, kShiftLeft, kShiftRight, kEqual, kUnequal, kLess, kGreater, kLessEqual, kGreaterEqual,
  kPlus, kMinus, kMultiply, kDivide, kModulo, kXor, kPower, kFactorial
};
constexpr const char* kFunctions[] = {"ABS", "EXP",  "SIGN", "SQRT", "LOG",  "LOG10",    "SIN",
                                      "COS", "TAN",  "ASIN", "ACOS", "ATAN", "FACTORIAL"};
enum Function { kAbs, kExp, kSign, kSqrt, kLog, kLog10, kSin, kCos, kTan, kAsin, kAcos, kAtan, kFactorialFn };

constexpr double kEuler = 2.718281828459045;
constexpr double kPi = 3.141592653589793;

// Truncation toward zero to a 32-bit integer; values that do not fit (and NaN) give the most negative
// integer, as the processor's conversion does, instead of undefined behaviour.
int32_t ToInt32(double x) {
  if (x > -2147483649.0 && x < 2147483648.0) return int32_t(x);
  return INT32_MIN;
}

}  // namespace

// ---------------------------------------------------------------------------------------------- Error

const char* Error::Text(int32_t id) {
  switch (id) {
    case 1: return "Syntax error in part: ";
    case 2: return "Syntax error";
    case 3: return "Parentesis ) missing";
    case 4: return "Empty expression";
    case 5: return "Unexpected part: ";
    case 6: return "Unexpected end of expression";
    case 7: return "Value expected";
    case 101: return "Unknown operator ";
    case 102: return "Unknown function ";
    case 103: return "Unknown variable ";
    case 200: return "Too long expression, maximum number of characters exceeded";
    case 300: return "Defining variable failed";
    case 400: return "Integer value expected in function ";
    case 401: return "Integer division by zero in operator ";
    case 402: return "Integer overflow in operator ";
    default: return "Unknown error";
  }
}

Error::Error(int32_t errorId, int32_t errorColumn, const char* part, size_t partLength)
    : column(errorColumn), id(errorId) {
  // Plain text, cut to the field: the part comes from the user's expression and is never a format.
  const char* text = Text(errorId);
  size_t n = std::min(std::strlen(text), sizeof message - 1);
  std::memcpy(message, text, n);
  if (part) {
    const size_t more = std::min(partLength, sizeof message - 1 - n);
    std::memcpy(message + n, part, more);
    n += more;
  }
  message[n] = '\0';
}

// ---------------------------------------------------------------------------------------- VariableList

uint64_t VariableList::NewLayout() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

long VariableList::Find(const char* name, size_t length) const {
  for (size_t i = 0; i < vars_.size(); ++i)
    if (SameName(vars_[i].name, vars_[i].length, name, length)) return long(i);
  return -1;
}

long VariableList::Set(const char* name, size_t length, double value) {
  length = std::min(length, kNameLength);
  long i = Find(name, length);
  if (i < 0) {
    vars_.push_back(Variable{});
    i = long(vars_.size()) - 1;
    layout_ = NewLayout();
  }
  SetAt(size_t(i), name, length, value);
  return i;
}

bool VariableList::SetVariable(const char* name, double value) {
  Set(name, std::strlen(name), value);
  return true;
}

bool VariableList::GetVariable(const char* name, double& value) const {
  const long i = Find(name, std::strlen(name));
  if (i < 0) return false;
  value = vars_[size_t(i)].value;
  return true;
}

void VariableList::Clear() {
  vars_.clear();
  layout_ = NewLayout();
}

// ------------------------------------------------------------------------------------------ Factorial

double Factorial(double x) {
  const int32_t k = ToInt32(x);
  if (double(k) != x) throw Error(400, -1, "factorial", 9);
  // In doubles, so large arguments end at infinity rather than in integer overflow; once infinite the
  // product stays so and the remaining factors change nothing.
  // The factors count down in 64 bits: one below the most negative integer is no 32-bit value.
  double result = k;
  for (int64_t i = int64_t(k) - 1; i >= 2 && std::isfinite(result); --i) result *= double(i);
  return result == 0 ? 1.0 : result;
}

// ------------------------------------------------------------------------------------ ExpressionParser

ExpressionParser::ExpressionParser(VariableList* variables)
    : variables_(variables ? variables : new VariableList), ownsVariables_(variables == nullptr) {}

ExpressionParser::~ExpressionParser() {
  if (ownsVariables_) delete variables_;
}

void ExpressionParser::KeepParses(bool keep) {
  keepParses_ = keep;
  for (Parse& p : kept_) {
    p.text.clear();
    p.tokens.clear();
    p.lastUse = 0;
  }
}

// The whole text is cut into tokens before parsing; a text that forms no valid token ends the list with a
// token that throws when the parser reaches it, so faults still appear in the order of reading.
void ExpressionParser::Tokenize(size_t length, std::vector<Token>& tokens) const {
  tokens.clear();
  const char* e = expression_;
  size_t pos = 0;
  for (;;) {
    while (pos < length && IsBlank(e[pos])) ++pos;
    Token t{};
    t.kind = kDelimiter;
    t.op = -1;
    t.function = -1;
    t.start = int16_t(pos);
    if (pos == length) {  // the end: an empty delimiter
      tokens.push_back(t);
      return;
    }
    const char c = e[pos];
    size_t end = pos;
    if (c == '(' || c == ')' || c == '-') {
      end = pos + 1;
    } else if (IsOperatorChar(c)) {
      while (end < length && IsOperatorChar(e[end])) ++end;
    } else if (IsDigit(c) || c == '.') {
      t.kind = kNumber;
      while (end < length && (IsDigit(e[end]) || e[end] == '.')) ++end;
      if (end < length && (e[end] == 'e' || e[end] == 'E')) {
        ++end;
        if (end < length && (e[end] == '+' || e[end] == '-')) ++end;
        while (end < length && IsDigit(e[end])) ++end;
      }
    } else if (IsLetter(c) || c == '_') {
      while (end < length && (IsLetter(e[end]) || IsDigit(e[end]) || e[end] == '_')) ++end;
      size_t look = end;  // the blanks before a "(" are looked past, not consumed
      while (look < length && IsBlank(e[look])) ++look;
      t.kind = (look < length && e[look] == '(') ? kFunction : kVariable;
    } else {
      // A character that starts no token: the rest of the text is the token.
      t.kind = kInvalid;
      t.length = int16_t(length - pos);
      t.error = 1;
      tokens.push_back(t);
      return;
    }
    if (end - pos > kMaxToken) {
      // Longer than a token may be: refused like a text that forms no token, the rest of the text shown.
      t.kind = kInvalid;
      t.length = int16_t(length - pos);
      t.error = 1;
      tokens.push_back(t);
      return;
    }
    t.length = int16_t(end - pos);
    const char* text = e + pos;
    const size_t n = end - pos;
    if (t.kind == kDelimiter) {
      for (int i = 0; i < int(std::size(kOperators)); ++i)
        if (std::strlen(kOperators[i]) == n && std::memcmp(kOperators[i], text, n) == 0) t.op = int8_t(i);
    } else if (t.kind == kNumber) {
      // The C library's conversion of the token alone (its longest valid prefix), so nothing after the
      // token (a hexadecimal "x", say) can take part.
      char buf[kMaxToken + 1];
      std::memcpy(buf, text, n);
      buf[n] = '\0';
      t.number = std::strtod(buf, nullptr);
    } else if (t.kind == kFunction) {
      for (int i = 0; i < int(std::size(kFunctions)); ++i)
        if (SameName(text, n, kFunctions[i])) t.function = int8_t(i);
    } else if (SameName(text, n, "EULER")) {
      t.constant = 1;
    } else if (SameName(text, n, "PI")) {
      t.constant = 2;
    }
    tokens.push_back(t);
    pos = end;
  }
}

const std::vector<ExpressionParser::Token>& ExpressionParser::TokensFor(size_t length) {
  if (!keepParses_) {
    Tokenize(length, scratch_);
    return scratch_;
  }
  ++useCount_;
  Parse* oldest = &kept_[0];
  for (Parse& p : kept_) {
    if (p.lastUse != 0 && p.text.size() == length && std::memcmp(p.text.data(), expression_, length) == 0) {
      p.lastUse = useCount_;
      return p.tokens;
    }
    if (p.lastUse < oldest->lastUse) oldest = &p;
  }
  oldest->text.assign(expression_, length);
  Tokenize(length, oldest->tokens);
  oldest->lastUse = useCount_;
  return oldest->tokens;
}

void ExpressionParser::Throw(int32_t id, const Token& part) const {
  throw Error(id, part.start + 1, expression_ + part.start, size_t(part.length));
}

void ExpressionParser::GetToken() {
  token_ = &tokens_[next_];
  tokenKind_ = token_->kind;
  // The end token is the last one and stays current however often it is read.
  if (!(token_->kind == kDelimiter && token_->length == 0)) ++next_;
  if (token_->error) Throw(token_->error, *token_);
}

// ------------------------------------------------------------------------------------------- the sinks

// Computes while the grammar walks the tokens.
struct ExpressionParser::Evaluating {
  using Value = double;
  ExpressionParser& p;
  double Number(const Token& t) { return t.number; }
  double Variable(Token& t) { return p.EvalVariable(t); }
  double Operator(int op, double a, double b, int32_t column) { return p.EvalOperator(op, a, b, column); }
  double Function(const Token& f, double x) { return p.EvalFunction(f, x); }
  double Negate(double x) { return -x; }
  double Factorial(double x) { return ::Factorial(x); }
  double Assign(Token& name, double value) {
    // Stored only now, after the whole right side was evaluated without fault.
    VariableList& v = *p.variables_;
    const char* text = p.expression_ + name.start;
    if (name.layout == v.Layout()) {
      v.SetAt(size_t(name.index), text, size_t(name.length), value);
    } else {
      name.index = v.Set(text, size_t(name.length), value);
      name.layout = v.Layout();
    }
    if (name.index < 0) throw Error(300, p.Column());
    return value;
  }
};

// Writes the operations of one expression where the evaluating sink would compute. A value is its place on
// the value stack; what can throw only at evaluation (an unknown variable, a factorial, a remainder) is left
// to the operation, what the text alone decides is thrown here and becomes the operation that throws it.
struct ExpressionParser::Emitting {
  using Value = uint16_t;
  ExpressionParser& p;
  CompiledExpressions& list;
  uint16_t depth = 0;

  void Emit(CompiledExpressions::Code code, int id, uint16_t at, int32_t column, uint32_t index = 0,
            double number = 0) {
    list.ops_.push_back(CompiledExpressions::Op{code, int8_t(id), at, column, index, number});
  }
  Value Push(double number) {
    Emit(CompiledExpressions::kNumber, 0, depth, 0, 0, number);
    return depth++;
  }
  Value Number(const Token& t) { return Push(t.number); }
  Value Variable(const Token& t) {
    if (t.constant == 1) return Push(kEuler);
    if (t.constant == 2) return Push(kPi);
    Emit(CompiledExpressions::kVariable, 0, depth, t.start + 1,
         list.NameIndex(p.expression_ + t.start, size_t(t.length), false));
    return depth++;
  }
  Value Operator(int op, Value a, Value, int32_t column) {
    Emit(CompiledExpressions::Code(CompiledExpressions::kOperator + op), 0, a, column);
    --depth;
    return a;
  }
  Value Function(const Token& f, Value x) {
    if (f.function < 0) p.EvalFunction(f, 0.0);  // an unknown function: throws where the evaluation would
    Emit(CompiledExpressions::kFunction, f.function, x, 0);
    return x;
  }
  Value Negate(Value x) {
    Emit(CompiledExpressions::kNegate, 0, x, 0);
    return x;
  }
  Value Factorial(Value x) {
    Emit(CompiledExpressions::kFactorial, 0, x, -1);
    return x;
  }
  Value Assign(const Token& name, Value value) {
    Emit(CompiledExpressions::kAssign, 0, value, p.Column(),
         list.NameIndex(p.expression_ + name.start, size_t(name.length), true));
    return value;
  }
};

// ------------------------------------------------------------------------------- evaluating a text

size_t ExpressionParser::CopyExpression(const char* expression) {
  const size_t length = strnlen(expression, kMaxExpression + 1);
  if (length > kMaxExpression) throw Error(200, -1);  // no token read yet: no position applies
  std::memcpy(expression_, expression, length);
  expression_[length] = '\0';
  return length;
}

void ExpressionParser::StoreAns() {
  if (ansLayout_ == variables_->Layout())
    variables_->SetAt(size_t(ansIndex_), "Ans", 3, answer_);
  else
    ansIndex_ = variables_->Set("Ans", 3, answer_);
  ansLayout_ = variables_->Layout();
}

const char* ExpressionParser::AnswerText() {
  // "Ans = %g": to_chars with precision 6 in the general format writes the bytes of "%g".
  std::memcpy(answerText_, "Ans = ", 6);
  auto res = std::to_chars(answerText_ + 6, answerText_ + sizeof answerText_ - 1, answer_,
                           std::chars_format::general, 6);
  *res.ptr = '\0';
  return answerText_;
}

double ExpressionParser::Compute(const char* expression) {
  const size_t length = CopyExpression(expression);
  answer_ = 0;
  tokens_ = const_cast<Token*>(TokensFor(length).data());
  next_ = 0;
  GetToken();
  if (token_->kind == kDelimiter && token_->length == 0) throw Error(4, Column());

  Evaluating sink{*this};
  answer_ = ParseAssignment(sink);

  if (!(token_->kind == kDelimiter && token_->length == 0)) Throw(token_->kind == kDelimiter ? 101 : 5, *token_);
  StoreAns();
  return answer_;
}

const char* ExpressionParser::Evaluate(const char* expression) {
  Compute(expression);
  return AnswerText();
}

// ---------------------------------------------------------------------------------------- the grammar

template <class Sink>
typename Sink::Value ExpressionParser::ParseAssignment(Sink& s) {
  if (token_->kind == kVariable) {
    Token* name = const_cast<Token*>(token_);
    const size_t saved = next_;
    GetToken();
    if (TokenIs('=')) {
      GetToken();
      const typename Sink::Value value = ParseBitwise(s);
      return s.Assign(*name, value);
    }
    next_ = saved;
    token_ = name;
    tokenKind_ = name->kind;
  }
  return ParseBitwise(s);
}

template <class Sink>
typename Sink::Value ExpressionParser::ParseBitwise(Sink& s) {
  typename Sink::Value value = ParseComparison(s);
  for (int op = GetOperatorId(); op >= kAnd && op <= kShiftRight; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = s.Operator(op, value, ParseComparison(s), column);
  }
  return value;
}

template <class Sink>
typename Sink::Value ExpressionParser::ParseComparison(Sink& s) {
  typename Sink::Value value = ParseSum(s);
  for (int op = GetOperatorId(); op >= kEqual && op <= kGreaterEqual; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = s.Operator(op, value, ParseSum(s), column);
  }
  return value;
}

template <class Sink>
typename Sink::Value ExpressionParser::ParseSum(Sink& s) {
  typename Sink::Value value = ParseProduct(s);
  for (int op = GetOperatorId(); op == kPlus || op == kMinus; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = s.Operator(op, value, ParseProduct(s), column);
  }
  return value;
}

template <class Sink>
typename Sink::Value ExpressionParser::ParseProduct(Sink& s) {
  typename Sink::Value value = ParsePower(s);
  for (int op = GetOperatorId(); op >= kMultiply && op <= kXor; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = s.Operator(op, value, ParsePower(s), column);
  }
  return value;
}

template <class Sink>
typename Sink::Value ExpressionParser::ParsePower(Sink& s) {
  typename Sink::Value value = ParseUnary(s);
  for (int op = GetOperatorId(); op == kPower; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = s.Operator(op, value, ParseUnary(s), column);
  }
  return value;
}

// The minus binds tighter than "^" and "!": -2^2 is 4 and -3! the factorial of -3.
template <class Sink>
typename Sink::Value ExpressionParser::ParseUnary(Sink& s) {
  bool negate = false;
  if (TokenIs('-')) {
    negate = true;
    GetToken();
  }
  typename Sink::Value value;
  if (token_->kind == kFunction) {
    const Token* function = token_;
    GetToken();
    const typename Sink::Value argument = ParseParentheses(s);
    value = s.Function(*function, argument);
  } else {
    value = ParseParentheses(s);
  }
  if (negate) value = s.Negate(value);
  while (GetOperatorId() == kFactorial) {
    GetToken();
    value = s.Factorial(value);
  }
  return value;
}

template <class Sink>
typename Sink::Value ExpressionParser::ParseParentheses(Sink& s) {
  if (TokenIs('(')) {
    GetToken();
    const typename Sink::Value value = ParseBitwise(s);
    if (!TokenIs(')')) throw Error(3, Column());
    GetToken();
    return value;
  }
  return ParseValue(s);
}

template <class Sink>
typename Sink::Value ExpressionParser::ParseValue(Sink& s) {
  typename Sink::Value value;
  switch (token_->kind) {
    case kNumber:
      value = s.Number(*token_);
      GetToken();
      return value;
    case kVariable:
      value = s.Variable(*const_cast<Token*>(token_));
      GetToken();
      return value;
    default:
      if (token_->kind == kDelimiter && token_->length == 0) throw Error(6, Column());
      throw Error(7, Column());
  }
}

// ------------------------------------------------------------------------------- compiled expressions

namespace {
uint64_t NewListId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

CompiledExpressions::CompiledExpressions() : id_(NewListId()) {}
CompiledExpressions::CompiledExpressions(const CompiledExpressions& other)
    : ops_(other.ops_), expressions_(other.expressions_), names_(other.names_), errors_(other.errors_),
      id_(NewListId()) {}
CompiledExpressions& CompiledExpressions::operator=(const CompiledExpressions& other) {
  if (this != &other) {
    ops_ = other.ops_;
    expressions_ = other.expressions_;
    names_ = other.names_;
    errors_ = other.errors_;
    id_ = NewListId();
  }
  return *this;
}

uint32_t CompiledExpressions::NameIndex(const char* text, size_t length, bool assigned) {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i].assigned == assigned && names_[i].text.size() == length &&
        std::memcmp(names_[i].text.data(), text, length) == 0)
      return uint32_t(i);
  names_.push_back(Name{std::string(text, length), assigned});
  id_ = NewListId();
  return uint32_t(names_.size() - 1);
}

size_t CompiledExpressions::Add(const std::string& text) {
  Expression e;
  e.text = text;
  e.first = ops_.size();
  ExpressionParser parser;
  e.resetsAnswer = parser.Compile(text, *this);
  e.count = ops_.size() - e.first;
  expressions_.push_back(std::move(e));
  return expressions_.size() - 1;
}

// The steps of Compute(text) with the emitting sink. The fault the text alone makes ends the operations.
// False when the text is refused before the answer is set to 0 (too long).
bool ExpressionParser::Compile(const std::string& text, CompiledExpressions& list) {
  bool started = false;
  try {
    const size_t length = CopyExpression(text.c_str());
    started = true;
    Tokenize(length, scratch_);
    tokens_ = scratch_.data();
    next_ = 0;
    GetToken();
    if (token_->kind == kDelimiter && token_->length == 0) throw Error(4, Column());
    Emitting sink{*this, list};
    const uint16_t result = ParseAssignment(sink);
    list.ops_.push_back(CompiledExpressions::Op{CompiledExpressions::kAnswer, 0, result, 0, 0, 0.0});
    if (!(token_->kind == kDelimiter && token_->length == 0)) Throw(token_->kind == kDelimiter ? 101 : 5, *token_);
  } catch (const Error& e) {
    list.errors_.push_back(e);
    list.ops_.push_back(
        CompiledExpressions::Op{CompiledExpressions::kThrow, 0, 0, 0, uint32_t(list.errors_.size() - 1), 0.0});
  }
  return started;
}

double ExpressionParser::Compute(const CompiledExpressions& list, size_t i) {
  using L = CompiledExpressions;
  VariableList& vars = *variables_;
  // A variable appended or the list cleared may give a name another place, or one where it had none.
  if (boundList_ != list.id_ || boundLayout_ != vars.Layout()) {
    bound_.assign(list.names_.size(), kUnbound);
    boundList_ = list.id_;
    boundLayout_ = vars.Layout();
  }
  const L::Expression& e = list.expressions_[i];
  if (e.resetsAnswer) answer_ = 0;
  double* v = values_;
  for (const L::Op *op = list.ops_.data() + e.first, *end = op + e.count; op != end; ++op) {
    double& x = v[op->at];
    switch (op->code) {
      case L::kNumber:
        x = op->number;
        break;
      case L::kVariable: {
        long& place = bound_[op->index];
        const std::string& name = list.names_[op->index].text;
        if (place == kUnbound) place = vars.Find(name.data(), name.size());
        if (place < 0) throw Error(103, op->column, name.data(), name.size());
        x = vars.Value(size_t(place));
        break;
      }
      case L::kNegate:
        x = -x;
        break;
      case L::kFactorial:
        x = ::Factorial(x);
        break;
      case L::kFunction:
        x = ApplyFunction(op->id, x);
        break;
      // The operators of plain arithmetic here, as EvalOperator computes them; the others there.
      case L::kOperator + int(kEqual):
        x = x == v[op->at + 1] ? 1.0 : 0.0;
        break;
      case L::kOperator + int(kUnequal):
        x = x != v[op->at + 1] ? 1.0 : 0.0;
        break;
      case L::kOperator + int(kLess):
        x = x < v[op->at + 1] ? 1.0 : 0.0;
        break;
      case L::kOperator + int(kGreater):
        x = x > v[op->at + 1] ? 1.0 : 0.0;
        break;
      case L::kOperator + int(kLessEqual):
        x = x <= v[op->at + 1] ? 1.0 : 0.0;
        break;
      case L::kOperator + int(kGreaterEqual):
        x = x >= v[op->at + 1] ? 1.0 : 0.0;
        break;
      case L::kOperator + int(kPlus):
        x = x + v[op->at + 1];
        break;
      case L::kOperator + int(kMinus):
        x = x - v[op->at + 1];
        break;
      case L::kOperator + int(kMultiply):
        x = x * v[op->at + 1];
        break;
      case L::kOperator + int(kDivide):
        x = x / v[op->at + 1];
        break;
      default:
        x = EvalOperator(op->code - L::kOperator, x, v[op->at + 1], op->column);
        break;
      case L::kAssign: {
        // Stored only now, after the whole right side was evaluated without fault.
        const std::string& name = list.names_[op->index].text;
        long place = bound_[op->index];
        if (place >= 0) {
          vars.SetAt(size_t(place), name.data(), name.size(), x);
        } else {
          place = vars.Set(name.data(), name.size(), x);
          if (boundLayout_ != vars.Layout()) {
            // A new variable: a name not found before may be found now.
            bound_.assign(list.names_.size(), kUnbound);
            boundLayout_ = vars.Layout();
          }
          bound_[op->index] = place;
        }
        if (place < 0) throw Error(300, op->column);
        break;
      }
      case L::kAnswer:
        answer_ = x;
        break;
      case L::kThrow:
        throw list.errors_[op->index];
    }
  }
  StoreAns();
  return answer_;
}

const char* ExpressionParser::Evaluate(const CompiledExpressions& list, size_t i) {
  Compute(list, i);
  return AnswerText();
}

double ExpressionParser::EvalOperator(int op, double a, double b, int32_t opColumn) {
  switch (op) {
    case kAnd: return double(ToInt32(a) & ToInt32(b));
    case kOr: return double(ToInt32(a) | ToInt32(b));
    // Shift counts are taken modulo 32 (0..31, also for negative counts); the shifts are those of 32-bit
    // two's-complement integers, the right shift arithmetic.
    case kShiftLeft: return double(int32_t(uint32_t(ToInt32(a)) << (uint32_t(ToInt32(b)) & 31u)));
    case kShiftRight: return double(ToInt32(a) >> (uint32_t(ToInt32(b)) & 31u));
    case kEqual: return a == b ? 1.0 : 0.0;
    case kUnequal: return a != b ? 1.0 : 0.0;
    case kLess: return a < b ? 1.0 : 0.0;
    case kGreater: return a > b ? 1.0 : 0.0;
    case kLessEqual: return a <= b ? 1.0 : 0.0;
    case kGreaterEqual: return a >= b ? 1.0 : 0.0;
    case kPlus: return a + b;
    case kMinus: return a - b;
    case kMultiply: return a * b;
    case kDivide: return a / b;
    case kModulo: {
      // Integer remainder with the sign of a; a zero divisor, and the most negative integer by -1 whose
      // quotient does not fit, have no result and would stop the processor.
      const int32_t ia = ToInt32(a), ib = ToInt32(b);
      if (ib == 0) throw Error(401, opColumn, "%", 1);
      if (ia == INT32_MIN && ib == -1) throw Error(402, opColumn, "%", 1);
      return double(ia % ib);
    }
    case kXor: return double(ToInt32(a) ^ ToInt32(b));
    case kPower: return std::pow(a, b);
    case kFactorial: return Factorial(a);
    default: return 0;
  }
}

double ExpressionParser::EvalFunction(const Token& function, double x) {
  // Reported at the token after the argument, where the parser stands.
  if (function.function < 0) throw Error(102, Column(), expression_ + function.start, size_t(function.length));
  return ApplyFunction(function.function, x);
}

double ExpressionParser::ApplyFunction(int function, double x) {
  switch (function) {
    case kAbs: return std::fabs(x);
    case kExp: return std::exp(x);
    case kSign: return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    case kSqrt: return std::sqrt(x);
    case kLog: return std::log(x);
    case kLog10: return std::log10(x);
    case kSin: return std::sin(x);
    case kCos: return std::cos(x);
    case kTan: return std::tan(x);
    case kAsin: return std::asin(x);
    case kAcos: return std::acos(x);
    case kAtan: return std::atan(x);
    case kFactorialFn: return Factorial(x);
    default: return 0;  // no function has another id
  }
}

double ExpressionParser::EvalVariable(Token& name) {
  if (name.constant == 1) return kEuler;
  if (name.constant == 2) return kPi;
  if (name.layout != variables_->Layout()) {
    name.index = variables_->Find(expression_ + name.start, size_t(name.length));
    if (name.index < 0) Throw(103, name);
    name.layout = variables_->Layout();
  }
  return variables_->Value(size_t(name.index));
}
