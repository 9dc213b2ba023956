#include "framework/exprparser.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// What one evaluation gives, as text: the answer text or the error's id, column and message.
std::string Outcome(ExpressionParser& p, const std::string& text) {
  try {
    return p.Evaluate(text);
  } catch (const Error& e) {
    return "E" + std::to_string(e.id) + "@" + std::to_string(e.column) + " " + e.message;
  }
}

std::string Dump(const VariableList& v) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < v.Count(); ++i) {
    std::snprintf(buf, sizeof buf, "%.17g", v.Value(i));
    s += std::string(v.Name(i)) + "=" + buf + ";";
  }
  return s;
}

struct ValueCase {
  const char* text;
  double value;
};

// Evaluated in order by one parser, so earlier rows may set variables for later ones.
const ValueCase kValues[] = {
    {"2+3*4", 14},
    {"Ans*2", 28},
    {"x = 3", 3},
    {"X+1", 4},  // names compared without regard to case
    {"1 = 1", 1},
    {"x = 1 = 2", 0},  // "=" after the assignment is a comparison
    {"x", 0},
    {"7 || 2", 5},  // exclusive or
    {"7 % 3", 1},
    {"-7 % 3", -1},  // the remainder has the sign of the left operand
    {"7 % -3", 1},
    {"7.9 % 2.9", 1},  // integers truncated toward zero: 7 % 2
    {"1 << 33", 2},    // shift count modulo 32
    {"1 << -1", -2147483648.0},
    {"-7 >> 1", -4},  // arithmetic shift
    {"6 & 3", 2},
    {"6 | 3", 7},
    {"1e10 & 1", 0},  // out of the integer range: the most negative integer
    {"2^3^2", 64},    // left-associative
    {"-2^2", 4},      // the minus binds tighter than "^"
    {"2^-1", 0.5},
    {"2*-3", -6},
    {"-0", -0.0},  // a zero of the other sign
    {"2--3", 5},
    {"10-2-3", 5},
    {"8/2/2", 2},
    {"1/0", INFINITY},
    {"1+2*3^2", 19},
    {"(1+2)*3", 9},
    {"2 * (3 + 4) !", 10080},
    {"3!", 6},
    {"0!", 1},
    {"1!", 1},
    {"-3!", -3},  // the factorial of -3
    // Found by fuzzing: the factorial of the most negative integer, whose next factor is no 32-bit value.
    {"A=2", 2},
    {"B=A^43|0", -2147483648.0},  // out of the integer range: the most negative integer
    {"B!", -2147483648.0},
    {"200!", INFINITY},
    {"1 < 2 + 1", 1},  // sums before comparisons
    {"1 + 2 = 3", 1},
    {"1 | 2 = 2", 1},  // comparisons before bitwise operators
    {"2 = 2 & 3", 1},
    {"1 <> 2", 1},
    {"2 <= 2", 1},
    {"3 >= 4", 0},
    {"4 >= 4", 1},
    {"4 > 4", 0},
    {"4 < 4", 0},
    {"0/0 = 0/0", 0},  // nothing equals a NaN
    {"0/0 <> 0/0", 1},
    {"3 > 4", 0},
    {"4 < 3", 0},
    {"sin(0)", 0},
    {"SIN (0)", 0},
    {"-sin(pi/2)", -1},
    {"abs(-2.5)", 2.5},
    {"exp(0)", 1},
    {"sign(-3)", -1},
    {"sign(0)", 0},
    {"Sign(0.1)", 1},
    {"sqrt(16)", 4},
    {"log(euler)", 1},
    {"log10(1000)", 3},
    {"cos(0)", 1},
    {"tan(0)", 0},
    {"asin(1)", M_PI / 2},
    {"acos(1)", 0},
    {"atan(1)", M_PI / 4},
    {"factorial(5)", 120},
    {"Factorial (4)", 24},
    {"sqrt(4)^3", 8},
    {"sqrt (4)", 2},
    // White space is what the control file knows as such: a statement may carry a line end or a form feed.
    {"2\t*\r\n3\v+\f1", 7},
    {"sqrt\r\n(9)", 3},
    {"pi = 3", 3},
    {"pi", 3.141592653589793},  // constants cannot be overridden
    {"EULER", 2.718281828459045},
    {"1.5e-3*1000", 1.5},
    {"1.2.3", 1.2},  // the longest valid prefix of the token
    {"2E+2", 200},
    {".5", 0.5},
    {"\t 4 \t", 4},
    {"_a1 = 2", 2},
    {"_A1 * 3", 6},
};

struct ErrorCase {
  const char* text;
  int id;
  int column;
  const char* message;
};

const ErrorCase kErrors[] = {
    {"(1+2", 3, 5, "Parentesis ) missing"},
    {"2 + (3 * 4", 3, 11, "Parentesis ) missing"},
    {"1+", 6, 3, "Unexpected end of expression"},
    {"1 +  ", 6, 6, "Unexpected end of expression"},
    {"1 $ 2", 1, 3, "Syntax error in part: $ 2"},
    {"x = 4 # x", 1, 7, "Syntax error in part: # x"},
    {"1 2", 5, 3, "Unexpected part: 2"},
    {"1 y", 5, 3, "Unexpected part: y"},
    {"1 == 2", 101, 3, "Unknown operator =="},
    {"1 + 2)", 101, 6, "Unknown operator )"},
    {"4!!", 101, 2, "Unknown operator !!"},
    {"   ", 4, 4, "Empty expression"},
    {"", 4, 1, "Empty expression"},
    {"sin 0", 103, 1, "Unknown variable sin"},
    {"2 * nothing", 103, 5, "Unknown variable nothing"},
    {"foo(1) + 2", 102, 8, "Unknown function foo"},
    {"foo(1)", 102, 7, "Unknown function foo"},
    {"2.5!", 400, -1, "Integer value expected in function factorial"},
    {"factorial(0.5)", 400, -1, "Integer value expected in function factorial"},
    {"1+(*2)", 7, 4, "Value expected"},
    {"()", 7, 2, "Value expected"},
    {"-", 6, 2, "Unexpected end of expression"},
    {"--3", 7, 2, "Value expected"},
    // No defined result: an error, never a processor trap.
    {"7 % 0", 401, 3, "Integer division by zero in operator %"},
    {"7 % 0.5", 401, 3, "Integer division by zero in operator %"},
    {"-2147483648 % -1", 402, 13, "Integer overflow in operator %"},
    // Over-long tokens are refused as text that forms no token.
    {"abcdefghijklmnopqrstuvwxyzabcdef + 1", 1, 1, "Syntax error in part: abcdefghijklmnopqrstuvwxyzabcdef + 1"},
    {"1 + 12345678901234567890123456789012", 1, 5, "Syntax error in part: 12345678901234567890123456789012"},
    {"1 <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<< 2", 1, 3,  // 32 characters
     "Syntax error in part: <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<< 2"},
    {"1 <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<< 2", 101, 3,  // 31 characters: a token, but no operator
     "Unknown operator <<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<"},
    // What is computed before a fault of the text is reached throws first.
    {"nothing + $", 103, 1, "Unknown variable nothing"},
    {"2.5! + (", 400, -1, "Integer value expected in function factorial"},
    {"7 % 0 + $", 401, 3, "Integer division by zero in operator %"},
    {"foo(nothing)", 103, 5, "Unknown variable nothing"},
    {"y = 5 6", 5, 7, "Unexpected part: 6"},  // y is stored first: its right side was whole
};

}  // namespace

// Compute, the form without the answer text, runs beside Evaluate on a parser of its own: the same value
// and the same variables after every row.
TEST(ExpressionParser, TableOfValues) {
  ExpressionParser p, q;
  for (const ValueCase& c : kValues) {
    std::string text;
    ASSERT_NO_THROW(text = p.Evaluate(c.text)) << c.text;
    EXPECT_DOUBLE_EQ(p.Answer(), c.value) << c.text;
    double computed = -1;
    ASSERT_NO_THROW(computed = q.Compute(c.text)) << c.text;
    EXPECT_EQ(computed, p.Answer()) << c.text;
    EXPECT_EQ(q.Answer(), p.Answer()) << c.text;
    EXPECT_EQ(Dump(q.Variables()), Dump(p.Variables())) << c.text;
    double ans = -1;
    ASSERT_TRUE(p.Variables().GetVariable("ANS", ans));
    EXPECT_EQ(ans, p.Answer()) << c.text;
    char expected[64];
    std::snprintf(expected, sizeof expected, "Ans = %g", c.value);
    EXPECT_EQ(text, expected) << c.text;
  }
  double x = -1;
  ASSERT_TRUE(p.Variables().GetVariable("x", x));
  EXPECT_EQ(x, 0);  // from "x = 1 = 2"
}

TEST(ExpressionParser, TableOfErrors) {
  ExpressionParser p;
  for (const ErrorCase& c : kErrors)
    for (bool withText : {true, false}) {
      try {
        if (withText)
          p.Evaluate(c.text);
        else
          p.Compute(c.text);
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const Error& e) {
        EXPECT_EQ(e.id, c.id) << c.text;
        EXPECT_EQ(e.column, c.column) << c.text;
        EXPECT_STREQ(e.message, c.message) << c.text;
      }
    }
}

TEST(ExpressionParser, AnswerTextIsPrintfG) {
  ExpressionParser p;
  const char* texts[] = {"1000000", "123456", "1234567", "1/3", "-0.5", "0.0001", "0.00001", "-0",
                         "1e300*1e300", "-1e300*1e300", "0/0", "2^0.5", "1e-320", "100000*10"};
  for (const char* t : texts) {
    p.Evaluate(t);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Ans = %g", p.Answer());
    EXPECT_STREQ(p.Evaluate(t), expected) << t;
  }
}

TEST(ExpressionParser, LengthLimits) {
  ExpressionParser p;
  std::string text = "1";
  while (text.size() < 255) text += "+1";
  ASSERT_EQ(text.size(), 255u);
  EXPECT_EQ(Outcome(p, text), "Ans = 128");
  EXPECT_EQ(Outcome(p, text + " "), "E200@-1 Too long expression, maximum number of characters exceeded");

  // A 31-character name is stored under its first 30 characters and not found under all 31.
  const std::string name31 = "abcdefghijklmnopqrstuvwxyzABCD_";
  EXPECT_EQ(Outcome(p, name31 + " = 5"), "Ans = 5");
  EXPECT_EQ(Outcome(p, name31), "E103@1 Unknown variable " + name31);
  EXPECT_EQ(Outcome(p, name31.substr(0, 30) + " + 1"), "Ans = 6");
  EXPECT_EQ(Outcome(p, name31 + " = 7"), "Ans = 7");  // the same variable again, not a second one
  EXPECT_EQ(p.Variables().Count(), 2u);               // it and Ans
}

TEST(ExpressionParser, FailedEvaluationChangesNeitherVariablesNorAns) {
  VariableList vars;
  ExpressionParser p(&vars);
  p.Evaluate("a = 2");
  EXPECT_EQ(Outcome(p, "y = 1 + nope"), "E103@9 Unknown variable nope");
  double v = 0;
  EXPECT_FALSE(vars.GetVariable("y", v));
  ASSERT_TRUE(vars.GetVariable("Ans", v));
  EXPECT_EQ(v, 2);
  EXPECT_EQ(Dump(vars), "a=2;Ans=2;");
}

TEST(VariableList, KeepsOrderAndLastSpellingAndClears) {
  VariableList v;
  EXPECT_TRUE(v.SetVariable("Rate", 1));
  EXPECT_TRUE(v.SetVariable("depth", 2));
  EXPECT_TRUE(v.SetVariable("RATE", 3));
  EXPECT_EQ(Dump(v), "RATE=3;depth=2;");
  double out = -7;
  EXPECT_FALSE(v.GetVariable("dept", out));
  EXPECT_EQ(out, -7);
  EXPECT_TRUE(v.GetVariable("DePtH", out));
  EXPECT_EQ(out, 2);
  v.Clear();
  EXPECT_EQ(v.Count(), 0u);
  EXPECT_FALSE(v.GetVariable("rate", out));
}

// Every text of the tables twice in a row, variables that appear, are cleared ("CLEAR") or change spelling
// between evaluations, more texts than the evaluator keeps the tokens of and then the first ones again, names
// at the length a variable keeps and one longer, a text refused for its length; three rounds.
std::vector<std::string> Script() {
  std::vector<std::string> script;
  const std::string name31 = "abcdefghijklmnopqrstuvwxyzABCD_";
  std::string tooLong = "1";
  while (tooLong.size() < 256) tooLong += "+1";
  for (int round = 0; round < 3; ++round) {
    for (const ValueCase& c : kValues) script.insert(script.end(), 2, c.text);  // the second from the kept list
    for (const ErrorCase& c : kErrors) script.insert(script.end(), 2, c.text);
    for (const char* t : {"z + 1", "z = 2", "z + 1", "Z = z * 3", "z + 1", "w = z + 1", "w * Ans", "z + 1",
                          "CLEAR", "z + 1", "w * Ans", "Ans = 1", "ans + 1", "Ans * w", "4", "x = 1 2", "x"})
      script.push_back(t);
    for (int k = 0; k < 12; ++k) {  // more texts than are kept, then the first ones again
      std::string q = "q";
      q += std::to_string(k);
      script.push_back(q + " = " + std::to_string(k) + " * 2");
      script.push_back(q + " + z");
    }
    for (const std::string& t : std::vector<std::string>{name31 + " = 5", name31, name31.substr(0, 30) + " + 1",
                                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd",
                                                         "5", tooLong, "Ans"})
      script.push_back(t);
  }
  return script;
}

// The token lists kept for repeated texts must give exactly what a fresh scan gives: the same answers,
// answer texts, error ids, columns and messages, and the same variables.
TEST(ExpressionParser, KeptParsesGiveTheSameResultsAndErrorsAsFreshScans) {
  const std::vector<std::string> script = Script();
  VariableList keptVars, freshVars;
  ExpressionParser kept(&keptVars), fresh(&freshVars);
  fresh.KeepParses(false);
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == "CLEAR") {
      keptVars.Clear();
      freshVars.Clear();
      continue;
    }
    ASSERT_EQ(Outcome(kept, script[i]), Outcome(fresh, script[i])) << "step " << i << ": " << script[i];
    ASSERT_EQ(Dump(keptVars), Dump(freshVars)) << "step " << i << ": " << script[i];
  }
}

// The variables with their values to the bit.
std::string Bits(const VariableList& v) {
  std::string s;
  char buf[32];
  for (size_t i = 0; i < v.Count(); ++i) {
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(v.Value(i))));
    s += std::string(v.Name(i)) + "=" + buf + ";";
  }
  return s;
}

// What an evaluation gives, to the bit: the answer text or the error, and the answer kept afterwards.
template <class Evaluation>
std::string Exactly(ExpressionParser& p, Evaluation evaluate) {
  std::string s;
  try {
    s = evaluate();
  } catch (const Error& e) {
    s = "E" + std::to_string(e.id) + "@" + std::to_string(e.column) + " " + e.message;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, " | %016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(p.Answer())));
  return s + buf;
}

// A text turned once into operations and evaluated from them does what the parser does with the text: the
// same answer to the bit, the same error after the same work (a variable stored before a fault that follows its
// right side, an unknown variable before a fault further on), the same answer kept after an error and the same
// variables, whatever was evaluated before; several parsers may evaluate one list, each with its variables.
TEST(CompiledExpressions, GiveWhatTheParserGivesToTheBit) {
  const std::vector<std::string> script = Script();
  CompiledExpressions list;
  std::map<std::string, size_t> number;
  for (const std::string& t : script)
    if (t != "CLEAR" && !number.count(t)) number[t] = list.Add(t);
  for (const auto& [text, i] : number) ASSERT_EQ(list.Text(i), text);
  VariableList textVars, listVars, otherVars;
  ExpressionParser fromText(&textVars), fromList(&listVars), other(&otherVars);
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == "CLEAR") {
      textVars.Clear();
      listVars.Clear();
      continue;
    }
    const size_t k = number.at(script[i]);
    const bool withText = i % 2 == 0;  // the answer text or only the value
    const std::string expected = Exactly(fromText, [&]() -> std::string {
      if (withText) return fromText.Evaluate(script[i]);
      return std::to_string(fromText.Compute(script[i]));
    });
    const std::string got = Exactly(fromList, [&]() -> std::string {
      if (withText) return fromList.Evaluate(list, k);
      return std::to_string(fromList.Compute(list, k));
    });
    ASSERT_EQ(got, expected) << "step " << i << ": " << script[i];
    ASSERT_EQ(Bits(listVars), Bits(textVars)) << "step " << i << ": " << script[i];
    if (i % 7 == 0) Exactly(other, [&] { return std::string(other.Evaluate(list, k)); });
  }
  EXPECT_GT(otherVars.Count(), 0u);
  // Where one list's names stand is not taken for another's: the two lists hold a and b in turn.
  CompiledExpressions ab, ba;
  ab.Add("a + 1");
  ba.Add("b + 1");
  ba.Add("a + 1");
  VariableList vars;
  vars.SetVariable("a", 1);
  vars.SetVariable("b", 10);
  ExpressionParser p(&vars);
  EXPECT_EQ(p.Compute(ab, 0), 2);
  EXPECT_EQ(p.Compute(ba, 0), 11);
  EXPECT_EQ(p.Compute(ab, 0), 2);
  const CompiledExpressions copy = ba;
  EXPECT_EQ(p.Compute(copy, 1), 2);
  EXPECT_EQ(p.Compute(copy, 0), 11);
}

TEST(Error, MessageIsCutAndNeverAFormat) {
  const std::string part(400, '%');
  Error e(5, 3, part.data(), part.size());
  EXPECT_EQ(std::string(e.message), ("Unexpected part: " + part).substr(0, 255));
  EXPECT_STREQ(Error(999, -1).message, "Unknown error");
  EXPECT_STREQ(Error(2, -1).message, "Syntax error");
}
