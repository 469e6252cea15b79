/*
 * Turns a text into a tree by recursive descent, with one method per grammar level, each calling
 * the next tighter one. Each of these methods starts with the current token in tok_ at the
 * beginning of its construct and, on success, leaves tok_ on the first token after it. A null node
 * means failure, and the reason has by then been written through err_, so callers just pass the
 * null up. Nesting is counted in depth_, which grows at parentheses and unary operators, the
 * places where the grammar recurses into itself.
 */
#include "config/ExprParser.h"

// Grammar (lowest binding first):
//   text       = [ name "=" ] or
//   or         = and { "||" and }
//   and        = comparison { "&&" comparison }
//   comparison = additive [ ("<"|"<="|">"|">="|"=="|"!=") additive ]
//   additive   = multiplicative { ("+"|"-") multiplicative }
//   multiplicative = unary { ("*"|"/"|"%") unary }
//   unary      = ("-"|"!") unary | primary
//   primary    = integer | real | string | TRUE | FALSE | name | "(" or ")"

namespace {

// Sets op only when it answers true, so callers may pass an uninitialized one but must not read it
// after false.
bool comparisonOp(ExprToken::Kind k, ExprOp& op) {
    switch (k) {
        case ExprToken::Less:
            op = ExprOp::Less;
            return true;
        case ExprToken::LessEqual:
            op = ExprOp::LessEqual;
            return true;
        case ExprToken::Greater:
            op = ExprOp::Greater;
            return true;
        case ExprToken::GreaterEqual:
            op = ExprOp::GreaterEqual;
            return true;
        case ExprToken::EqualEqual:
            op = ExprOp::Equal;
            return true;
        case ExprToken::NotEqual:
            op = ExprOp::NotEqual;
            return true;
        default:
            return false;
    }
}

}  // namespace

// On failure root stays null, but name may already be filled: "X =" fails with name "X". Callers
// must go by the result, not by the name.
bool ExprParser::parse(std::string& name, ExprNodePtr& root, ExprError& err) {
    // Set before anything else, since advance and fail both write through this pointer.
    err_ = &err;
    err.reason.clear();
    err.position = 0;
    // The copy is cut one byte past the limit, so an oversized text is not duplicated whole into
    // the error.
    err.text.assign(text_.substr(0, MAX_TEXT + 1));
    name.clear();
    root.reset();
    depth_ = 0;
    if (text_.size() > MAX_TEXT) {
        return fail(MAX_TEXT, "expression text longer than " + std::to_string(MAX_TEXT) + " bytes");
    }
    if (!advance()) return false;
    if (tok_.kind == ExprToken::Identifier) {
        ExprToken first = tok_;
        // An identifier may be a statement's name or the first operand, and only the token after
        // it tells which. The offset just behind it is kept so that the second token can be read
        // again: for "a + b" the lexer goes back to before "+" and tok_ becomes "a" again.
        size_t after = lexer_.offset();
        if (!advance()) return false;
        if (tok_.kind == ExprToken::Assign) {
            name.assign(first.text);
            if (!advance()) return false;
        } else {
            lexer_.rewind(after);
            tok_ = first;
        }
    }
    if (tok_.kind == ExprToken::End) {
        return fail(tok_.position,
                    name.empty() ? "empty expression" : "expression expected after '='");
    }
    ExprNodePtr tree = parseOr();
    if (!tree) return false;
    // Tested before the general leftover check to give a more helpful message, for example at the
    // second '=' of "x = y = 1".
    if (tok_.kind == ExprToken::Assign) {
        return fail(tok_.position, "'=' only follows the name at the start (use '==' to compare)");
    }
    if (tok_.kind != ExprToken::End) {
        return fail(tok_.position,
                    "unexpected '" + std::string(tok_.text) + "' after the expression");
    }
    // The tree is handed over only once the whole text has been consumed.
    root = std::move(tree);
    return true;
}

bool ExprParser::advance() {
    return lexer_.next(tok_, *err_);
}

bool ExprParser::fail(size_t at, std::string reason) {
    err_->reason = std::move(reason);
    err_->position = at;
    return false;
}

// For a wrong token in the middle the message quotes it; at the end there is nothing to quote, so
// the wording differs.
bool ExprParser::failHere(const char* what) {
    std::string reason = std::string("expected ") + what;
    if (tok_.kind == ExprToken::End) {
        reason += " at the end of the text";
    } else {
        reason += " instead of '" + std::string(tok_.text) + "'";
    }
    return fail(tok_.position, std::move(reason));
}

// Must be called while tok_ is still the opening '(' or unary operator, so that the error points
// at it. Parentheses and unary operators share one count: 64 levels pass, the 65th fails. A failed
// parse leaves the count raised, which is harmless because parse resets it.
bool ExprParser::enter() {
    if (++depth_ > MAX_DEPTH) {
        return fail(tok_.position,
                    "expression nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    return true;
}

ExprNodePtr ExprParser::parseOr() {
    ExprNodePtr first = parseAnd();
    // Without an operator the operand goes up unwrapped, so a logical node has at least two
    // operands.
    if (!first || tok_.kind != ExprToken::OrOr) return first;
    // All operands of "a || b || c" go into one flat node. A long chain therefore adds no
    // recursion depth, which matters because depth_ does not count chains.
    auto chain = std::make_unique<ExprLogical>(ExprOp::Or, std::move(first));
    while (tok_.kind == ExprToken::OrOr) {
        if (!advance()) return nullptr;
        ExprNodePtr next = parseAnd();
        if (!next) return nullptr;
        chain->append(std::move(next));
    }
    return chain;
}

ExprNodePtr ExprParser::parseAnd() {
    ExprNodePtr first = parseComparison();
    if (!first || tok_.kind != ExprToken::AndAnd) return first;
    auto chain = std::make_unique<ExprLogical>(ExprOp::And, std::move(first));
    while (tok_.kind == ExprToken::AndAnd) {
        if (!advance()) return nullptr;
        ExprNodePtr next = parseComparison();
        if (!next) return nullptr;
        chain->append(std::move(next));
    }
    return chain;
}

// Takes at most one comparison operator: "1 < 2 < 3" is refused at the second '<', while "(1 < 2)
// == TRUE" parses because the parentheses make the first comparison a primary.
ExprNodePtr ExprParser::parseComparison() {
    ExprNodePtr left = parseAdditive();
    ExprOp op;
    if (!left || !comparisonOp(tok_.kind, op)) return left;
    if (!advance()) return nullptr;
    ExprNodePtr right = parseAdditive();
    if (!right) return nullptr;
    ExprOp again;
    if (comparisonOp(tok_.kind, again)) {
        fail(tok_.position, "comparisons do not chain (use parentheses)");
        return nullptr;
    }
    return std::make_unique<ExprComparison>(op, std::move(left), std::move(right));
}

ExprNodePtr ExprParser::parseAdditive() {
    ExprNodePtr first = parseMultiplicative();
    if (!first) return nullptr;
    if (tok_.kind != ExprToken::Plus && tok_.kind != ExprToken::Minus) return first;
    // Each later operand is stored with its own operator, since '+' and '-' mix in one chain: "a -
    // b + c" becomes a, then Subtract b, then Add c, in the order written.
    auto chain = std::make_unique<ExprArithmetic>(std::move(first), ExprNode::ADDITIVE);
    while (tok_.kind == ExprToken::Plus || tok_.kind == ExprToken::Minus) {
        ExprOp op = tok_.kind == ExprToken::Plus ? ExprOp::Add : ExprOp::Subtract;
        if (!advance()) return nullptr;
        ExprNodePtr next = parseMultiplicative();
        if (!next) return nullptr;
        chain->append(op, std::move(next));
    }
    return chain;
}

ExprNodePtr ExprParser::parseMultiplicative() {
    auto isOp = [this] {
        return tok_.kind == ExprToken::Star || tok_.kind == ExprToken::Slash ||
               tok_.kind == ExprToken::Percent;
    };
    ExprNodePtr first = parseUnary();
    if (!first || !isOp()) return first;
    auto chain = std::make_unique<ExprArithmetic>(std::move(first), ExprNode::MULTIPLICATIVE);
    while (isOp()) {
        ExprOp op = tok_.kind == ExprToken::Star    ? ExprOp::Multiply
                    : tok_.kind == ExprToken::Slash ? ExprOp::Divide
                                                    : ExprOp::Modulo;
        if (!advance()) return nullptr;
        ExprNodePtr next = parseUnary();
        if (!next) return nullptr;
        chain->append(op, std::move(next));
    }
    return chain;
}

ExprNodePtr ExprParser::parseUnary() {
    if (tok_.kind != ExprToken::Minus && tok_.kind != ExprToken::Not) return parsePrimary();
    // The operator has to be read off before advance replaces tok_.
    ExprOp op = tok_.kind == ExprToken::Minus ? ExprOp::Negate : ExprOp::Not;
    if (!enter() || !advance()) return nullptr;
    // Recursing here lets prefixes stack: "!-x" becomes Not over Negate over x. The operand is a
    // unary and not a product, so "-a * b" negates a alone.
    ExprNodePtr operand = parseUnary();
    if (!operand) return nullptr;
    leave();
    return std::make_unique<ExprUnary>(op, std::move(operand));
}

ExprNodePtr ExprParser::parsePrimary() {
    ExprNodePtr node;
    switch (tok_.kind) {
        case ExprToken::Integer:
            node = std::make_unique<ExprLiteral>(ExprValue::integer(tok_.integer));
            break;
        case ExprToken::Real:
            node = std::make_unique<ExprLiteral>(ExprValue::real(tok_.real));
            break;
        case ExprToken::String:
            // The string can be moved out of the token because the advance at the end of this
            // method replaces the token anyway.
            node = std::make_unique<ExprLiteral>(ExprValue::string(std::move(tok_.string)));
            break;
        case ExprToken::True:
            node = std::make_unique<ExprLiteral>(ExprValue::boolean(true));
            break;
        case ExprToken::False:
            node = std::make_unique<ExprLiteral>(ExprValue::boolean(false));
            break;
        case ExprToken::Identifier:
            // The name is copied into a string of its own, so the node does not depend on the
            // parsed text staying alive.
            node = std::make_unique<ExprVariable>(std::string(tok_.text));
            break;
        case ExprToken::LeftParen: {
            // Remembered because tok_ moves on; a missing ')' is then reported where it was
            // expected, with the opening one named as well. For "x*(a" the offset 2 is shown as
            // column 3.
            const size_t open = tok_.position;
            if (!enter() || !advance()) return nullptr;
            node = parseOr();
            if (!node) return nullptr;
            if (tok_.kind != ExprToken::RightParen) {
                failHere("')'");
                err_->reason += " to close '(' at column " + std::to_string(open + 1);
                return nullptr;
            }
            leave();
            // Parentheses get no node of their own, only this mark on the inner one.
            node->setParenthesized();
            break;
        }
        default:
            failHere("an operand");
            return nullptr;
    }
    if (!advance()) return nullptr;
    return node;
}
