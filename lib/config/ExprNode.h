// The parsed form of an expression: a tree of nodes that evaluate themselves
// and write themselves back as text. Chains of one operator (a + b - c,
// a && b && c) are single nodes with a list of operands, so that long texts
// make wide trees, not deep ones; depth comes only from nesting, which the
// parser bounds.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/ExprOperators.h"
#include "config/ExprValue.h"
#include "config/ExprVariables.h"

class ExprNode {
  public:
    // Binding strength of a node's operator, lowest first.
    enum Precedence : int {
        OR = 1,
        AND = 2,
        COMPARE = 3,
        ADDITIVE = 4,
        MULTIPLICATIVE = 5,
        UNARY = 6,
        PRIMARY = 7,
    };

    virtual ~ExprNode() = default;
    virtual ExprValue evaluate(const ExprEvaluator& ev) const = 0;
    virtual int precedence() const = 0;

    // Appends the node's text; it is put in parentheses when the user wrote
    // them or when it binds less strongly than its place needs.
    void format(std::string& out, int minPrecedence) const;

    void setParenthesized() { parenthesized_ = true; }
    bool parenthesized() const { return parenthesized_; }

  protected:
    virtual void formatBody(std::string& out) const = 0;

  private:
    bool parenthesized_ = false;
};

using ExprNodePtr = std::unique_ptr<ExprNode>;

class ExprLiteral : public ExprNode {
  public:
    explicit ExprLiteral(ExprValue value) : value_(std::move(value)) {}
    ExprValue evaluate(const ExprEvaluator&) const override { return value_; }
    int precedence() const override { return PRIMARY; }

  protected:
    void formatBody(std::string& out) const override;

  private:
    ExprValue value_;
};

class ExprVariable : public ExprNode {
  public:
    explicit ExprVariable(std::string name) : name_(std::move(name)) {}
    ExprValue evaluate(const ExprEvaluator& ev) const override { return ev.lookup(name_); }
    int precedence() const override { return PRIMARY; }
    const std::string& name() const { return name_; }

  protected:
    void formatBody(std::string& out) const override { out += name_; }

  private:
    std::string name_;  // as written
};

// -x and !x.
class ExprUnary : public ExprNode {
  public:
    ExprUnary(ExprOp op, ExprNodePtr operand) : op_(op), operand_(std::move(operand)) {}
    ExprValue evaluate(const ExprEvaluator& ev) const override;
    int precedence() const override { return UNARY; }

  protected:
    void formatBody(std::string& out) const override;

  private:
    ExprOp op_;
    ExprNodePtr operand_;
};

// first op1 x1 op2 x2 ...: additive or multiplicative operators, from left to right.
class ExprArithmetic : public ExprNode {
  public:
    ExprArithmetic(ExprNodePtr first, int precedence)
        : first_(std::move(first)), precedence_(precedence) {}
    void append(ExprOp op, ExprNodePtr operand) { rest_.emplace_back(op, std::move(operand)); }
    ExprValue evaluate(const ExprEvaluator& ev) const override;
    int precedence() const override { return precedence_; }

  protected:
    void formatBody(std::string& out) const override;

  private:
    ExprNodePtr first_;
    std::vector<std::pair<ExprOp, ExprNodePtr>> rest_;
    int precedence_;
};

// a < b and the other comparisons; they do not chain.
class ExprComparison : public ExprNode {
  public:
    ExprComparison(ExprOp op, ExprNodePtr left, ExprNodePtr right)
        : op_(op), left_(std::move(left)), right_(std::move(right)) {}
    ExprValue evaluate(const ExprEvaluator& ev) const override;
    int precedence() const override { return COMPARE; }

  protected:
    void formatBody(std::string& out) const override;

  private:
    ExprOp op_;
    ExprNodePtr left_;
    ExprNodePtr right_;
};

// a && b && ... or a || b || ..., with three-valued logic: a false operand
// decides &&, a true one decides ||, even when another is undetermined.
class ExprLogical : public ExprNode {
  public:
    ExprLogical(ExprOp op, ExprNodePtr first) : op_(op) { operands_.push_back(std::move(first)); }
    void append(ExprNodePtr operand) { operands_.push_back(std::move(operand)); }
    ExprValue evaluate(const ExprEvaluator& ev) const override;
    int precedence() const override { return op_ == ExprOp::Or ? OR : AND; }

  protected:
    void formatBody(std::string& out) const override;

  private:
    ExprOp op_;
    std::vector<ExprNodePtr> operands_;
};
