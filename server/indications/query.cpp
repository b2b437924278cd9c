/*
 * Turns the text of a filter query into a Query with its condition tree. Lexer cuts the whole text
 * into tokens, then Parser walks them once from the front by recursive descent, with one method
 * for each level of precedence: condition for OR, term for AND, factor for NOT and brackets,
 * predicate for a single test. A syntax error throws QueryError with a position counted from 1.
 * Class and property names are taken as written and not looked up in a schema.
 */
#include "server/indications/query.h"

#include <cctype>

#include "common/ascii.h"

namespace kavel::indications {

using storageapi::asciiLowered;
using storageapi::equalIgnoringAsciiCase;

namespace {

// Deep enough for any real filter, shallow enough that a hostile one cannot exhaust the stack.
constexpr int kMaxNesting = 64;
// Checked before the lexer runs, so it also bounds the number of tokens.
constexpr size_t kMaxQueryBytes = 16384;

// The text of a String token has its quotes removed and doubled quotes reduced; at is the offset
// in the query, counted from 0.
struct Token {
    enum class Kind { Name, String, Number, Symbol, End };
    Kind kind = Kind::End;
    std::string text;
    size_t at = 0;
};

// The casts are needed here and below: char may be signed, and a negative value, such as a byte of
// a UTF-8 sequence, is undefined for these functions.
bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Views the text without copying it, so the text must outlive the lexer; the tokens own their
// strings.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    std::vector<Token> tokens() {
        std::vector<Token> result;
        for (;;) {
            while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
            if (pos_ == text_.size()) break;
            result.push_back(next());
        }
        // The End token lets the parser look at the current token without a bounds check, since no
        // parser method steps past it.
        result.push_back(Token{Token::Kind::End, "", text_.size()});
        return result;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;

    [[noreturn]] void fail(const std::string &what, size_t at) const {
        throw QueryError(what + " at character " + std::to_string(at + 1));
    }

    Token next() {
        size_t start = pos_;
        char c = text_[pos_];
        if (nameStart(c)) {
            while (pos_ < text_.size() && nameChar(text_[pos_])) ++pos_;
            return Token{Token::Kind::Name, std::string(text_.substr(start, pos_ - start)), start};
        }
        // A sign belongs to the number only when a digit follows directly: "-5" is one token,
        // while "- 5" fails at the sign.
        if (digit(c) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() && digit(text_[pos_ + 1]))) return number();
        if (c == '\'' || c == '"') return quoted(c);
        // Longer symbols come before their prefixes; otherwise "<=" would be read as "<" and "=".
        static const char *const symbols[] = {"<>", "!=", "<=", ">=", "=", "<", ">", "(", ")", ",", ".", "*"};
        for (const char *symbol : symbols) {
            std::string_view s(symbol);
            if (text_.substr(pos_, s.size()) == s) {
                pos_ += s.size();
                return Token{Token::Kind::Symbol, std::string(s), start};
            }
        }
        fail(std::string("unexpected character '") + c + "'", start);
    }

    // Keeps the number as text, sign included, so no range or precision is lost here.
    Token number() {
        size_t start = pos_;
        if (text_[pos_] == '-' || text_[pos_] == '+') ++pos_;
        while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (pos_ == text_.size() || !digit(text_[pos_])) fail("a number ends in '.'", start);
            while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
        }
        // There is no exponent form: "1e5" stops here instead of becoming the number 1 and the
        // name e5.
        if (pos_ < text_.size() && nameChar(text_[pos_])) fail("a number runs into a name", start);
        return Token{Token::Kind::Number, std::string(text_.substr(start, pos_ - start)), start};
    }

    // A quoted string; the quote doubled stands for itself.
    Token quoted(char quote) {
        size_t start = pos_++;
        std::string value;
        for (;;) {
            if (pos_ == text_.size()) fail("a string is not closed", start);
            char c = text_[pos_++];
            if (c != quote) {
                value += c;
                continue;
            }
            // For 'a''b' the value is a'b, and '' alone is the empty string. The other kind of
            // quote needs no doubling.
            if (pos_ < text_.size() && text_[pos_] == quote) {
                value += quote;
                ++pos_;
                continue;
            }
            return Token{Token::Kind::String, value, start};
        }
    }
};

// Only Name tokens count, so a quoted 'AND' stays a string.
bool isKeyword(const Token &token, const char *keyword) {
    return token.kind == Token::Kind::Name && equalIgnoringAsciiCase(token.text, keyword);
}

// Words with a meaning of their own in the grammar, or in either language beyond it: never a name.
bool reserved(const Token &token) {
    static const char *const words[] = {"SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "ISA", "TRUE", "FALSE",
                                        "NULL", "LIKE", "IS", "AS", "ANY", "EVERY", "SATISFIES", "IN"};
    for (const char *word : words)
        if (isKeyword(token, word)) return true;
    return false;
}

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Query query() {
        Query result;
        expectKeyword("SELECT");
        // A star leaves properties empty, while the other branch adds at least one name, so an
        // empty list means all properties.
        if (symbol("*")) {
            ++pos_;
        } else {
            do result.properties.push_back(name("a property name or *"));
            while (takeSymbol(","));
        }
        expectKeyword("FROM");
        result.className = name("a class name");
        if (takeSymbol(",")) fail("a query names one class only");
        if (isKeyword(peek(), "WHERE")) {
            ++pos_;
            result.where = condition(0);
        }
        // Without this check, words left after a complete query would be silently dropped.
        if (peek().kind != Token::Kind::End) fail("unexpected '" + peek().text + "'");
        return result;
    }

private:
    std::vector<Token> tokens_;
    size_t pos_ = 0;

    const Token &peek() const { return tokens_[pos_]; }
    bool symbol(const char *s) const { return peek().kind == Token::Kind::Symbol && peek().text == s; }
    bool takeSymbol(const char *s) {
        if (!symbol(s)) return false;
        ++pos_;
        return true;
    }
    bool takeKeyword(const char *keyword) {
        if (!isKeyword(peek(), keyword)) return false;
        ++pos_;
        return true;
    }

    // Reports the token not yet taken, so a caller that wants to point at a token must fail before
    // stepping over it.
    [[noreturn]] void fail(const std::string &what) const {
        const Token &at = peek();
        std::string where = at.kind == Token::Kind::End ? "at the end" : "at character " + std::to_string(at.at + 1);
        throw QueryError(what + " " + where);
    }

    void expectKeyword(const char *keyword) {
        if (!takeKeyword(keyword)) fail(std::string("expected ") + keyword);
    }

    std::string name(const char *what) {
        const Token &token = peek();
        if (token.kind != Token::Kind::Name || reserved(token)) fail(std::string("expected ") + what);
        ++pos_;
        return token.text;
    }

    static std::unique_ptr<Condition> joined(Condition::Kind kind, std::unique_ptr<Condition> first) {
        auto node = std::make_unique<Condition>();
        node->kind = kind;
        node->operands.push_back(std::move(first));
        return node;
    }

    // A single term comes back without a wrapper; more are gathered in one flat Or node. So a = 1
    // OR b = 2 AND c = 3 becomes Or(a = 1, And(b = 2, c = 3)). Chains are read in a loop at the
    // same depth and use up no nesting.
    std::unique_ptr<Condition> condition(int depth) {
        auto left = term(depth);
        if (!isKeyword(peek(), "OR")) return left;
        auto node = joined(Condition::Kind::Or, std::move(left));
        while (takeKeyword("OR")) node->operands.push_back(term(depth));
        return node;
    }

    std::unique_ptr<Condition> term(int depth) {
        auto left = factor(depth);
        if (!isKeyword(peek(), "AND")) return left;
        auto node = joined(Condition::Kind::And, std::move(left));
        while (takeKeyword("AND")) node->operands.push_back(factor(depth));
        return node;
    }

    // Depth grows with each NOT and each open bracket, so 63 brackets around a predicate pass and
    // the 64th fails. NOT takes just the next factor: NOT a = 1 AND b = 2 is And(Not(a = 1), b =
    // 2). Brackets shape the tree but leave no node.
    std::unique_ptr<Condition> factor(int depth) {
        if (depth >= kMaxNesting) fail("the condition is nested too deeply");
        if (takeKeyword("NOT")) return joined(Condition::Kind::Not, factor(depth + 1));
        if (takeSymbol("(")) {
            auto inner = condition(depth + 1);
            if (!takeSymbol(")")) fail("expected )");
            return inner;
        }
        return predicate();
    }

    std::unique_ptr<Condition> predicate() {
        auto node = std::make_unique<Condition>();
        node->left = operand();
        if (isKeyword(peek(), "ISA")) {
            if (node->left.kind != Operand::Kind::Path) fail("ISA needs a property on its left");
            ++pos_;
            node->kind = Condition::Kind::Isa;
            node->className = name("a class name after ISA");
            return node;
        }
        static const char *const comparisons[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
        // The order of this list does not matter, because symbol() compares whole tokens.
        for (const char *comparison : comparisons) {
            if (!symbol(comparison)) continue;
            ++pos_;
            node->kind = Condition::Kind::Compare;
            // Both spellings of "not equal" are stored as "<>", so readers of the tree handle one.
            node->comparison = std::string(comparison) == "!=" ? "<>" : comparison;
            node->right = operand();
            // Refuses 1 = 1 and NULL = NULL, but allows a property on both sides.
            if (node->left.kind != Operand::Kind::Path && node->right.kind != Operand::Kind::Path)
                fail("a comparison needs a property on one side");
            return node;
        }
        if (isKeyword(peek(), "LIKE") || isKeyword(peek(), "IS")) fail(peek().text + " is not supported");
        fail("expected a comparison or ISA");
    }

    Operand operand() {
        Operand result;
        const Token &token = peek();
        switch (token.kind) {
            case Token::Kind::String:
                result.kind = Operand::Kind::String;
                result.text = token.text;
                ++pos_;
                return result;
            case Token::Kind::Number:
                result.kind = Operand::Kind::Number;
                result.text = token.text;
                ++pos_;
                return result;
            default: break;
        }
        if (isKeyword(token, "TRUE") || isKeyword(token, "FALSE")) {
            result.kind = Operand::Kind::Boolean;
            // Lower case makes TRUE and True the same text, "true".
            result.text = asciiLowered(token.text);
            ++pos_;
            return result;
        }
        // NULL is returned as the default Operand, with text and path empty.
        if (takeKeyword("NULL")) return result;
        result.kind = Operand::Kind::Path;
        // SourceInstance.JobState gives a path of two names. Reserved words are refused at every
        // step of it.
        result.path.push_back(name("a property, a string, a number, TRUE, FALSE or NULL"));
        while (takeSymbol(".")) result.path.push_back(name("a property name after '.'"));
        if (symbol("(")) fail("functions are not supported");
        return result;
    }
};

}  // namespace

// Both languages share the one grammar above. parseQuery is not told the language, so a caller has
// to ask here itself.
bool isSupportedQueryLanguage(std::string_view language) {
    return equalIgnoringAsciiCase(language, "WQL") || equalIgnoringAsciiCase(language, "DMTF:CQL");
}

// The Query owns its strings and does not refer to the text after the return.
Query parseQuery(std::string_view text) {
    if (text.size() > kMaxQueryBytes)
        throw QueryError("the query is longer than " + std::to_string(kMaxQueryBytes) + " bytes");
    return Parser(Lexer(text).tokens()).query();
}

}  // namespace kavel::indications
