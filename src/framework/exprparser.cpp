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

void VariableList::SetAt(size_t i, const char* name, size_t length, double value) {
  length = std::min(length, kNameLength);
  std::memcpy(vars_[i].name, name, length);
  vars_[i].name[length] = '\0';
  vars_[i].length = uint8_t(length);
  vars_[i].value = value;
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

double ExpressionParser::Compute(const char* expression) {
  const size_t length = strnlen(expression, kMaxExpression + 1);
  if (length > kMaxExpression) throw Error(200, -1);  // no token read yet: no position applies
  std::memcpy(expression_, expression, length);
  expression_[length] = '\0';
  answer_ = 0;
  tokens_ = const_cast<Token*>(TokensFor(length).data());
  next_ = 0;
  GetToken();
  if (token_->kind == kDelimiter && token_->length == 0) throw Error(4, Column());

  answer_ = ParseAssignment();

  if (!(token_->kind == kDelimiter && token_->length == 0)) Throw(token_->kind == kDelimiter ? 101 : 5, *token_);

  if (ansLayout_ == variables_->Layout())
    variables_->SetAt(size_t(ansIndex_), "Ans", 3, answer_);
  else
    ansIndex_ = variables_->Set("Ans", 3, answer_);
  ansLayout_ = variables_->Layout();
  return answer_;
}

const char* ExpressionParser::Evaluate(const char* expression) {
  Compute(expression);
  // "Ans = %g": to_chars with precision 6 in the general format writes the bytes of "%g".
  std::memcpy(answerText_, "Ans = ", 6);
  auto res = std::to_chars(answerText_ + 6, answerText_ + sizeof answerText_ - 1, answer_,
                           std::chars_format::general, 6);
  *res.ptr = '\0';
  return answerText_;
}

double ExpressionParser::ParseAssignment() {
  if (token_->kind == kVariable) {
    Token* name = const_cast<Token*>(token_);
    const size_t saved = next_;
    GetToken();
    if (TokenIs('=')) {
      GetToken();
      const double value = ParseBitwise();
      // Stored only now, after the whole right side was evaluated without fault.
      const char* text = expression_ + name->start;
      if (name->layout == variables_->Layout()) {
        variables_->SetAt(size_t(name->index), text, size_t(name->length), value);
      } else {
        name->index = variables_->Set(text, size_t(name->length), value);
        name->layout = variables_->Layout();
      }
      if (name->index < 0) throw Error(300, Column());
      return value;
    }
    next_ = saved;
    token_ = name;
    tokenKind_ = name->kind;
  }
  return ParseBitwise();
}

double ExpressionParser::ParseBitwise() {
  double value = ParseComparison();
  for (int op = GetOperatorId(); op >= kAnd && op <= kShiftRight; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = EvalOperator(op, value, ParseComparison(), column);
  }
  return value;
}

double ExpressionParser::ParseComparison() {
  double value = ParseSum();
  for (int op = GetOperatorId(); op >= kEqual && op <= kGreaterEqual; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = EvalOperator(op, value, ParseSum(), column);
  }
  return value;
}

double ExpressionParser::ParseSum() {
  double value = ParseProduct();
  for (int op = GetOperatorId(); op == kPlus || op == kMinus; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = EvalOperator(op, value, ParseProduct(), column);
  }
  return value;
}

double ExpressionParser::ParseProduct() {
  double value = ParsePower();
  for (int op = GetOperatorId(); op >= kMultiply && op <= kXor; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = EvalOperator(op, value, ParsePower(), column);
  }
  return value;
}

double ExpressionParser::ParsePower() {
  double value = ParseUnary();
  for (int op = GetOperatorId(); op == kPower; op = GetOperatorId()) {
    const int32_t column = Column();
    GetToken();
    value = EvalOperator(op, value, ParseUnary(), column);
  }
  return value;
}

// The minus binds tighter than "^" and "!": -2^2 is 4 and -3! the factorial of -3.
double ExpressionParser::ParseUnary() {
  bool negate = false;
  if (TokenIs('-')) {
    negate = true;
    GetToken();
  }
  double value;
  if (token_->kind == kFunction) {
    const Token* function = token_;
    GetToken();
    const double argument = ParseParentheses();
    value = EvalFunction(*function, argument);
  } else {
    value = ParseParentheses();
  }
  if (negate) value = -value;
  while (GetOperatorId() == kFactorial) {
    GetToken();
    value = Factorial(value);
  }
  return value;
}

double ExpressionParser::ParseParentheses() {
  if (TokenIs('(')) {
    GetToken();
    const double value = ParseBitwise();
    if (!TokenIs(')')) throw Error(3, Column());
    GetToken();
    return value;
  }
  return ParseValue();
}

double ExpressionParser::ParseValue() {
  double value;
  switch (token_->kind) {
    case kNumber:
      value = token_->number;
      GetToken();
      return value;
    case kVariable:
      value = EvalVariable(*const_cast<Token*>(token_));
      GetToken();
      return value;
    default:
      if (token_->kind == kDelimiter && token_->length == 0) throw Error(6, Column());
      throw Error(7, Column());
  }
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
  switch (function.function) {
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
    default:
      // Reported at the token after the argument, where the parser stands.
      throw Error(102, Column(), expression_ + function.start, size_t(function.length));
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
