// Arithmetic expressions of the control file (the silting-up formulas): a recursive-descent evaluator that
// computes while it parses, on doubles, against a list of named variables. Every fault is thrown as an
// `Error`; nothing is logged here, the caller decides what to report.
#pragma once

#include <cstddef>
#include <cstdint>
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
  void SetAt(size_t i, const char* name, size_t length, double value);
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

  void Tokenize(size_t length, std::vector<Token>& tokens) const;
  const std::vector<Token>& TokensFor(size_t length);
  void GetToken();
  bool TokenIs(char c) const {
    return token_->kind == kDelimiter && token_->length == 1 && expression_[token_->start] == c;
  }
  double ParseAssignment();
  double ParseBitwise();
  double ParseComparison();
  double ParseSum();
  double ParseProduct();
  double ParsePower();
  double ParseUnary();
  double ParseParentheses();
  double ParseValue();
  int GetOperatorId() const { return token_->kind == kDelimiter ? token_->op : -1; }
  double EvalOperator(int op, double a, double b, int32_t opColumn);
  double EvalFunction(const Token& function, double x);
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
};
