#include "Core/Depex.h"

#include <algorithm>
#include <cctype>

namespace corvanix {

namespace {

// Recursive-descent parser: expr := term { OR term }; term := factor { AND factor };
// factor := NOT factor | ( expr ) | TRUE | FALSE | name. Emits postfix opcodes.
class Parser {
 public:
  Parser(const std::string& text, const DepexFileLookup& files) : text_(text), files_(files) {}

  Result<std::vector<uint8_t>> Run() {
    Next();
    if (token_.empty()) return Fail("empty dependency expression");
    if (token_ == "BEFORE" || token_ == "AFTER") return Association();
    if (!Expr()) return Fail(error_);
    if (!token_.empty()) return Fail("unexpected '" + token_ + "' in dependency expression '" + text_ + "'");
    code_.push_back(depex::kEnd);
    return code_;
  }

 private:
  void Next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    token_.clear();
    if (pos_ >= text_.size()) return;
    char c = text_[pos_];
    if (c == '(' || c == ')') {
      token_ = std::string(1, c);
      ++pos_;
      return;
    }
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
           text_[pos_] != '(' && text_[pos_] != ')') {
      token_ += text_[pos_++];
    }
  }

  bool Expr() {
    if (!Term()) return false;
    while (token_ == "OR") {
      Next();
      if (!Term()) return false;
      code_.push_back(depex::kOr);
    }
    return true;
  }

  bool Term() {
    if (!Factor()) return false;
    while (token_ == "AND") {
      Next();
      if (!Factor()) return false;
      code_.push_back(depex::kAnd);
    }
    return true;
  }

  bool Factor() {
    if (token_ == "NOT") {
      Next();
      if (!Factor()) return false;
      code_.push_back(depex::kNot);
      return true;
    }
    if (token_ == "(") {
      Next();
      if (!Expr()) return false;
      if (token_ != ")") return Error("missing ')'");
      Next();
      return true;
    }
    if (token_ == "TRUE" || token_ == "FALSE") {
      code_.push_back(token_ == "TRUE" ? depex::kTrue : depex::kFalse);
      Next();
      return true;
    }
    if (token_.empty() || token_ == ")" || token_ == "AND" || token_ == "OR") {
      return Error(token_.empty() ? "expression ends too early" : "unexpected '" + token_ + "'");
    }
    Guid g;
    if (!LookupGuid(token_, &g)) return Error("unknown GUID name '" + token_ + "'");
    code_.push_back(depex::kPush);
    code_.insert(code_.end(), g.bytes.begin(), g.bytes.end());
    Next();
    return true;
  }

  // BEFORE NAME / AFTER NAME, alone: the opcode, the file's GUID, END.
  Result<std::vector<uint8_t>> Association() {
    const uint8_t op = token_ == "BEFORE" ? depex::kBefore : depex::kAfter;
    const std::string word = token_;
    Next();
    if (token_.empty()) return Fail(word + " names no file in dependency expression '" + text_ + "'");
    Guid g;
    if (!(files_ && files_(token_, &g)) && !Guid::Parse(token_, &g))
      return Fail("unknown module '" + token_ + "' after " + word + " in dependency expression '" + text_ +
                  "'");
    Next();
    if (!token_.empty())
      return Fail(word + " must be the whole dependency expression, but '" + token_ + "' follows in '" +
                  text_ + "'");
    code_.push_back(op);
    code_.insert(code_.end(), g.bytes.begin(), g.bytes.end());
    code_.push_back(depex::kEnd);
    return code_;
  }

  bool Error(const std::string& what) {
    error_ = what + " in dependency expression '" + text_ + "'";
    return false;
  }

  const std::string& text_;
  const DepexFileLookup& files_;
  size_t pos_ = 0;
  std::string token_;
  std::string error_;
  std::vector<uint8_t> code_;
};

}  // namespace

Result<std::vector<uint8_t>> CompileDepex(const std::string& expression, const DepexFileLookup& files) {
  return Parser(expression, files).Run();
}

namespace {
const char* const kOpNames[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
bool TakesGuid(uint8_t op) { return op == depex::kPush || op == depex::kBefore || op == depex::kAfter; }
}  // namespace

Result<std::vector<DepexOp>> WalkDepex(const std::vector<uint8_t>& program, DepexPhase phase) {
  std::vector<DepexOp> ops;
  for (size_t i = 0; i < program.size();) {
    DepexOp op{i, program[i], std::nullopt};
    const bool pei = phase == DepexPhase::Pei;
    if (op.opcode > depex::kSor)
      return Fail("DEPEX: unknown opcode " + Hex(op.opcode, 2) + " at byte " + std::to_string(i));
    if (pei && (op.opcode == depex::kBefore || op.opcode == depex::kAfter || op.opcode == depex::kSor)) {
      return Fail(std::string("DEPEX: ") + kOpNames[op.opcode] + " (" + Hex(op.opcode, 2) + ") at byte " +
                  std::to_string(i) + ", which PEI does not have");
    }
    if (TakesGuid(op.opcode)) {
      if (program.size() - i < 17)
        return Fail(std::string("DEPEX: ") + kOpNames[op.opcode] + " at byte " + std::to_string(i) +
                    " is cut short");
      Guid g;
      std::copy(program.begin() + static_cast<long>(i) + 1, program.begin() + static_cast<long>(i) + 17,
                g.bytes.begin());
      op.guid = g;
      i += 17;
    } else {
      ++i;
    }
    const bool association = op.opcode == depex::kBefore || op.opcode == depex::kAfter;
    if (association && !ops.empty())
      return Fail(std::string("DEPEX: ") + kOpNames[op.opcode] + " at byte " + std::to_string(op.offset) +
                  " is not the first opcode");
    if (!ops.empty() && (ops.front().opcode == depex::kBefore || ops.front().opcode == depex::kAfter) &&
        op.opcode != depex::kEnd)
      return Fail(std::string("DEPEX: ") + kOpNames[ops.front().opcode] + " must be followed by END, not " +
                  kOpNames[op.opcode] + " at byte " + std::to_string(op.offset));
    ops.push_back(op);
    if (op.opcode == depex::kEnd) return ops;
  }
  return Fail("DEPEX: program has no END");
}

std::optional<DepexAssociation> AssociatedFile(const std::vector<uint8_t>& program) {
  auto ops = WalkDepex(program, DepexPhase::Dxe);
  if (!ops.ok() || ops->size() != 2) return std::nullopt;
  const DepexOp& first = ops->front();
  if (first.opcode != depex::kBefore && first.opcode != depex::kAfter) return std::nullopt;
  return DepexAssociation{first.opcode == depex::kBefore, *first.guid};
}

std::vector<Guid> PushedGuids(const std::vector<uint8_t>& program) {
  std::vector<Guid> out;
  // A malformed program names what it can up to the fault.
  for (size_t i = 0; i + 17 <= program.size();) {
    const uint8_t op = program[i];
    if (op == depex::kEnd) break;
    if (!TakesGuid(op)) {
      ++i;
      continue;
    }
    Guid g;
    std::copy(program.begin() + static_cast<long>(i) + 1, program.begin() + static_cast<long>(i) + 17,
              g.bytes.begin());
    if (op == depex::kPush && std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    i += 17;
  }
  return out;
}

Result<bool> EvaluateDepex(const std::vector<uint8_t>& program,
                           const std::function<bool(const Guid&)>& installed, DepexPhase phase) {
  auto ops = WalkDepex(program, phase);
  if (!ops.ok()) return Fail(ops.error());
  std::vector<bool> stack;
  auto pop = [&](bool* v) {
    if (stack.empty()) return false;
    *v = stack.back();
    stack.pop_back();
    return true;
  };
  for (const DepexOp& op : *ops) {
    const std::string at = " at byte " + std::to_string(op.offset);
    switch (op.opcode) {
      case depex::kPush:
        stack.push_back(installed(*op.guid));
        break;
      case depex::kAnd:
      case depex::kOr: {
        bool a, b;
        if (!pop(&a) || !pop(&b)) return Fail("DEPEX: stack underflow" + at);
        stack.push_back(op.opcode == depex::kAnd ? (a && b) : (a || b));
        break;
      }
      case depex::kNot: {
        bool a;
        if (!pop(&a)) return Fail("DEPEX: stack underflow" + at);
        stack.push_back(!a);
        break;
      }
      case depex::kTrue:
        stack.push_back(true);
        break;
      case depex::kFalse:
        stack.push_back(false);
        break;
      case depex::kEnd: {
        bool v;
        if (!pop(&v)) return Fail("DEPEX: END with an empty stack");
        return v;
      }
      default:
        return Fail(std::string("DEPEX: ") + kOpNames[op.opcode] + at +
                    " asks for an ordering the dispatcher does not make");
    }
  }
  return Fail("DEPEX: program has no END");
}

std::string DescribeDepex(const std::vector<uint8_t>& program) {
  std::string out;
  for (size_t i = 0; i < program.size();) {
    if (!out.empty()) out += ", ";
    uint8_t op = program[i];
    if (TakesGuid(op) && program.size() - i >= 17) {
      Guid g;
      std::copy(program.begin() + static_cast<long>(i) + 1, program.begin() + static_cast<long>(i) + 17,
                g.bytes.begin());
      out += std::string(kOpNames[op]) + " " + GuidName(g);
      i += 17;
      continue;
    }
    out += op <= depex::kSor ? kOpNames[op] : Hex(op, 2);
    ++i;
  }
  return out;
}

std::string GuidName(const Guid& guid) {
  for (const auto& [name, g] : KnownGuids()) {
    if (g == guid) return name;
  }
  return guid.ToString();
}

bool LookupGuid(const std::string& nameOrText, Guid* out) {
  auto it = KnownGuids().find(nameOrText);
  if (it != KnownGuids().end()) {
    *out = it->second;
    return true;
  }
  return Guid::Parse(nameOrText, out);
}

}  // namespace corvanix
