// Arithmetic expressions of the control file (the silting-up formulas): a recursive-descent evaluator that
// computes while it parses, on doubles, against a list of named variables, and the same walk of the grammar
// writing the operations of a text once, for texts evaluated cell after cell (CompiledExpressions). Every
// fault is thrown as an `Error`; nothing is logged here, the caller decides what to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The thrown fault: where (1-based column of the token, -1 when no position applies), which (id) and the
// id's text followed by the part it names.
class Error {
public:
  Error(int32_t id, int32_t column, const char* part = nullptr, size_t partLength = 0);

  int32_t column;
  int32_t id;
  char message[256];

  // The fixed text of an error id ("Unknown error" for ids without one).
  static const char* Text(int32_t id);
};

// Named values, in the order in which they were first set; names compared without regard to case.
class VariableList {
public:
  static constexpr size_t kNameLength = 30;  // longer names are cut

  // Sets the variable of that name (the first 30 characters, any case) or appends it; the name is kept as
  // written in this call. Always succeeds.
  bool SetVariable(const char* name, double value);
  // The value of the variable whose whole name equals `name` (any case); `value` is left alone when none.
  bool GetVariable(const char* name, double& value) const;
  void Clear();

  // Position of the variable named by name[0..length) (whole name, any case), or -1.
  long Find(const char* name, size_t length) const;
  // SetVariable for name[0..length) that gives the variable's position.
  long Set(const char* name, size_t length, double value);
  // Sets the variable at position i (from Find or Set, same layout) and keeps name[0..length) as its name.
  void SetAt(size_t i, const char* name, size_t length, double value) {
    length = length < kNameLength ? length : kNameLength;
    Variable& v = vars_[i];
    std::memcpy(v.name, name, length);
    v.name[length] = '\0';
    v.length = uint8_t(length);
    v.value = value;
  }
  size_t Count() const { return vars_.size(); }
  const char* Name(size_t i) const { return vars_[i].name; }
  double Value(size_t i) const { return vars_[i].value; }
  // Changes whenever a position may name another variable (a variable appended, the list cleared), so a
  // remembered position is valid while this stays the same. Every change draws a value no list has had,
  // so two lists share a layout only as copies with the same names in the same places.
  uint64_t Layout() const { return layout_; }

private:
  struct Variable {
    char name[32];
    uint8_t length;  // of the name
    double value;
  };
  std::vector<Variable> vars_;
  static uint64_t NewLayout();
  uint64_t layout_ = NewLayout();
};

// Factorial of an integral x (multiplied down from x to 2; 0 and 1 give 1, a negative x gives x);
// a non-integral x throws Error 400.
double Factorial(double x);

// Expressions turned once into flat lists of operations, for texts evaluated again and again (a formula
// cell after cell) without scanning and parsing them again. The list of an expression holds what the
// evaluating parser does with its text, in its order and on the same doubles: each number and variable
// read where the parser reads it, each operator and function applied where the parser applies it, the
// assignment stored where the parser stores it, and, where the parser throws an Error, an operation that
// throws the same one (id, column, message), after what the parser computed before it. So
// ExpressionParser::Compute(list, i) gives what ExpressionParser::Compute(text) gives, bit for bit: the
// value, the variables ("Ans" included) and the Error. The expressions share one table of the names they
// read and assign. Nothing changes a list once made: threads may evaluate one side by side, each with a
// parser and a variable list of its own.
class CompiledExpressions {
public:
  CompiledExpressions();
  CompiledExpressions(const CompiledExpressions& other);
  CompiledExpressions& operator=(const CompiledExpressions& other);

  // Turns one text into its operations and returns its number (0, 1, ... in the order added). Throws no
  // Error: a text the parser refuses gives operations that throw that Error.
  size_t Add(const std::string& text);
  size_t Count() const { return expressions_.size(); }
  const std::string& Text(size_t i) const { return expressions_[i].text; }

private:
  friend class ExpressionParser;
  // An operator is kOperator plus its id, so that the common ones are computed where the code is read.
  enum Code : uint8_t { kNumber, kVariable, kNegate, kFactorial, kFunction, kAssign, kAnswer, kThrow, kOperator };
  struct Op {
    uint8_t code;    // a Code, or kOperator + the operator's id
    int8_t id;       // function
    uint16_t at;     // place of the result on the value stack, which holds the (first) operand
    int32_t column;  // of the Error the operation may throw
    uint32_t index;  // name of a variable read or assigned, or the Error thrown
    double number;
  };
  struct Expression {
    std::string text;
    size_t first = 0, count = 0;  // its operations
    bool resetsAnswer = true;     // false for a text refused before the answer is reset (too long)
  };
  // A variable's name as one expression writes it. A name read and the same name assigned are two: a name
  // read is looked up whole, an assigned one stored under its first 30 characters.
  struct Name {
    std::string text;
    bool assigned;
  };
  uint32_t NameIndex(const char* text, size_t length, bool assigned);
  std::vector<Op> ops_;
  std::vector<Expression> expressions_;
  std::vector<Name> names_;
  std::vector<Error> errors_;
  uint64_t id_;  // drawn anew whenever the names may change, so a parser knows what its bindings are of
};

class ExpressionParser {
public:
  static constexpr size_t kMaxExpression = 255;  // characters of one expression text
  static constexpr size_t kMaxToken = 31;        // characters of a number, name or operator

  // Uses `variables` (not owned) or, without one, a list of its own.
  explicit ExpressionParser(VariableList* variables = nullptr);
  ~ExpressionParser();
  ExpressionParser(const ExpressionParser&) = delete;
  ExpressionParser& operator=(const ExpressionParser&) = delete;

  // Evaluates one expression (an assignment "name = ..." at its start stores the variable) and returns
  // "Ans = %g" of the result, which is also stored as the variable "Ans". Throws Error.
  const char* Evaluate(const char* expression);
  const char* Evaluate(const std::string& expression) { return Evaluate(expression.c_str()); }
  // Evaluate without the answer text: the same value, variables ("Ans" included) and Error, for callers
  // that evaluate cell after cell and read only the value (forming the text would cost more than the
  // arithmetic of a short formula).
  double Compute(const char* expression);
  double Compute(const std::string& expression) { return Compute(expression.c_str()); }

  // Evaluates expression i of `list` as Compute(list.Text(i)) would: the same value, variables and Error.
  double Compute(const CompiledExpressions& list, size_t i);
  const char* Evaluate(const CompiledExpressions& list, size_t i);

  double Answer() const { return answer_; }
  VariableList& Variables() { return *variables_; }
  // The token lists of the last few different texts are kept, so a formula evaluated again (cell after
  // cell) is not scanned again; off, every text is scanned afresh. Results and errors are the same.
  void KeepParses(bool keep);

private:
  enum Kind : int8_t { kNone = -1, kDelimiter = 0, kNumber = 1, kVariable = 2, kFunction = 3, kInvalid = 4 };
  struct Token {
    int8_t kind;
    int8_t op;        // operator id of a delimiter, -1 for others
    int8_t function;  // function of a function name, -1 when unknown
    int8_t constant;  // 1 EULER, 2 PI, 0 for other names
    int16_t start;    // offset in the expression
    int16_t length;
    int32_t error;    // id thrown when this token is read (a text that forms no valid token), else 0
    double number;
    // Where the variable was found last time, valid while the list's layout has not changed.
    uint64_t layout;
    long index;
  };
  struct Parse {
    std::string text;
    std::vector<Token> tokens;
    uint64_t lastUse = 0;
  };
  static constexpr int kKeptParses = 8;

  // The grammar below walks the tokens the same way for two sinks: one computes as it goes (Evaluating),
  // the other writes the operations of a CompiledExpressions (Emitting). Its order of reading, computing and
  // throwing is so the same for both.
  struct Evaluating;
  struct Emitting;
  friend class CompiledExpressions;

  void Tokenize(size_t length, std::vector<Token>& tokens) const;
  const std::vector<Token>& TokensFor(size_t length);
  size_t CopyExpression(const char* expression);
  bool Compile(const std::string& text, CompiledExpressions& list);
  const char* AnswerText();
  void StoreAns();
  void GetToken();
  bool TokenIs(char c) const {
    return token_->kind == kDelimiter && token_->length == 1 && expression_[token_->start] == c;
  }
  template <class Sink> typename Sink::Value ParseAssignment(Sink& s);
  template <class Sink> typename Sink::Value ParseBitwise(Sink& s);
  template <class Sink> typename Sink::Value ParseComparison(Sink& s);
  template <class Sink> typename Sink::Value ParseSum(Sink& s);
  template <class Sink> typename Sink::Value ParseProduct(Sink& s);
  template <class Sink> typename Sink::Value ParsePower(Sink& s);
  template <class Sink> typename Sink::Value ParseUnary(Sink& s);
  template <class Sink> typename Sink::Value ParseParentheses(Sink& s);
  template <class Sink> typename Sink::Value ParseValue(Sink& s);
  int GetOperatorId() const { return token_->kind == kDelimiter ? token_->op : -1; }
  double EvalOperator(int op, double a, double b, int32_t opColumn);
  double EvalFunction(const Token& function, double x);
  static double ApplyFunction(int function, double x);  // a known function
  double EvalVariable(Token& name);
  int32_t Column() const { return token_->start + 1; }
  [[noreturn]] void Throw(int32_t id, const Token& part) const;

  char expression_[kMaxExpression + 1] = {};
  const Token* token_ = nullptr;  // current token
  Token* tokens_ = nullptr;       // token list of the current expression
  size_t next_ = 0;               // index of the next token to read
  int32_t tokenKind_ = kNone;
  double answer_ = 0;
  char answerText_[256] = {};
  VariableList* variables_;
  bool ownsVariables_;
  bool keepParses_ = true;
  Parse kept_[kKeptParses];
  uint64_t useCount_ = 0;
  std::vector<Token> scratch_;
  long ansIndex_ = -1;
  uint64_t ansLayout_ = 0;
  // Where the names of the list last evaluated stand in the variable list (kUnbound: not looked up yet),
  // valid while neither the list's names nor the variables' layout changed.
  static constexpr long kUnbound = -2;
  std::vector<long> bound_;
  uint64_t boundList_ = 0, boundLayout_ = 0;
  // The value stack of a compiled expression: every value on it came from a token of its own.
  double values_[kMaxExpression + 1] = {};
};
