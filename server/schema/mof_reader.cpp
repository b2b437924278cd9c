#include "server/schema/mof_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>

namespace kavel::cimom {

namespace {

// Bounds the recursion from readFile through include back to readFile, so a file that includes
// itself ends in an error instead of exhausting the stack.
constexpr int kMaxIncludeDepth = 16;

enum class TokenKind { End, Identifier, String, Char, Number, Punct };

// For strings and characters, text holds the content without quotes and with escapes resolved, so
// kind is needed to tell the string "(" from the punctuation mark. line is where the token starts.
struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;
    int line = 0;
};

// Holds a view of the source, not a copy, so the text must outlive the lexer. pos_ moves through
// take alone, which keeps line_ in step with it.
class Lexer {
public:
    Lexer(std::string_view text, std::string sourceName) : text_(text), source_(std::move(sourceName)) {}

    std::vector<Token> tokens() {
        std::vector<Token> result;
        for (Token token = next(); token.kind != TokenKind::End; token = next()) result.push_back(std::move(token));
        result.push_back(Token{TokenKind::End, "", line_});
        return result;
    }

    [[noreturn]] void fail(const std::string &message) const {
        throw MofError(source_ + ":" + std::to_string(line_) + ": " + message);
    }
    const std::string &source() const { return source_; }

private:
    std::string_view text_;
    std::string source_;
    size_t pos_ = 0;
    int line_ = 1;

    char peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    char take() {
        char c = text_[pos_++];
        if (c == '\n') ++line_;
        return c;
    }

    void skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            if (std::isspace(static_cast<unsigned char>(peek()))) {
                take();
            } else if (peek() == '/' && peek(1) == '/') {
                while (pos_ < text_.size() && peek() != '\n') take();
            } else if (peek() == '/' && peek(1) == '*') {
                take();
                take();
                while (pos_ < text_.size() && !(peek() == '*' && peek(1) == '/')) take();
                if (pos_ >= text_.size()) fail("unterminated comment");
                take();
                take();
            } else {
                return;
            }
        }
    }

    char escaped() {
        if (pos_ >= text_.size()) fail("unterminated string");
        char c = take();
        switch (c) {
            case 'n': return '\n';
            case 't': return '\t';
            case 'r': return '\r';
            case 'b': return '\b';
            case 'f': return '\f';
            case 'x':
            case 'X': {
                std::string hex;
                while (hex.size() < 4 && std::isxdigit(static_cast<unsigned char>(peek()))) hex += take();
                if (hex.empty()) fail("bad \\x escape");
                return static_cast<char>(std::stoi(hex, nullptr, 16) & 0xff);
            }
            default: return c;
        }
    }

    std::string quoted(char quote) {
        take();
        std::string value;
        while (true) {
            // The end of the text is tested before take, which has no check of its own. A bare
            // line break is an error too, so a missing quote is reported near where it was left
            // out.
            if (pos_ >= text_.size() || peek() == '\n') fail("unterminated string");
            char c = take();
            if (c == quote) return value;
            value += c == '\\' ? escaped() : c;
        }
    }

    Token next() {
        skipSpaceAndComments();
        Token token;
        token.line = line_;
        if (pos_ >= text_.size()) return token;
        char c = peek();
        if (c == '"') {
            token.kind = TokenKind::String;
            token.text = quoted('"');
        } else if (c == '\'') {
            token.kind = TokenKind::Char;
            token.text = quoted('\'');
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            token.kind = TokenKind::Identifier;
            while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') token.text += take();
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   ((c == '-' || c == '+' || c == '.') && std::isdigit(static_cast<unsigned char>(peek(1))))) {
            // A sign or dot gets here only with a digit after it. Letters are taken along so that
            // 0x1F and 101b stay whole, and a later sign is accepted just after e or E, which
            // makes 1e-5 one token.
            token.kind = TokenKind::Number;
            token.text += take();
            while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '.' ||
                   ((peek() == '-' || peek() == '+') && (token.text.back() == 'e' || token.text.back() == 'E')))
                token.text += take();
        } else {
            token.kind = TokenKind::Punct;
            token.text = std::string(1, take());
        }
        return token;
    }
};

// Normalises a MOF number to the decimal text CIM-XML carries; hex and binary integers are converted.
std::string numberText(const std::string &text, const Lexer &lexer) {
    std::string digits = text;
    bool negative = false;
    // The sign is set aside so that the prefix test sees the digits, and convert puts a minus
    // back: -0x10 becomes -16.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    auto convert = [&](const std::string &body, int base) {
        try {
            size_t used = 0;
            // stoull stops at the first character it cannot use, so 0x1G would pass as 1 without
            // the check of used. Overflow and a missing digit arrive as exceptions derived from
            // logic_error.
            unsigned long long value = std::stoull(body, &used, base);
            if (used != body.size()) lexer.fail("bad number " + text);
            return (negative ? "-" : "") + std::to_string(value);
        } catch (const std::logic_error &) {
            lexer.fail("bad number " + text);
        }
    };
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        return convert(digits.substr(2), 16);
    // Binary needs a final b with nothing but 0 and 1 before it: in 101b the first other character
    // is at index 3, the last position, so 101 is converted to 5.
    if (digits.size() > 1 && (digits.back() == 'b' || digits.back() == 'B') &&
        digits.find_first_not_of("01") == digits.size() - 1)
        return convert(digits.substr(0, digits.size() - 1), 2);
    return text;
}

// Recursive descent over the token list. A parsing method starts with current() on its first token
// and leaves it on the one after its last; dataType is the exception, as it looks and does not
// move. The list must end with an End token, because current() and advance() rely on it.
class Parser {
public:
    Parser(std::vector<Token> tokens, Lexer &lexer, MofContent &content,
           std::function<void(const std::string &, int)> include)
        : tokens_(std::move(tokens)), lexer_(lexer), content_(content), include_(std::move(include)) {}

    void parse() {
        while (current().kind != TokenKind::End) declaration();
    }

private:
    std::vector<Token> tokens_;
    size_t index_ = 0;
    Lexer &lexer_;
    MofContent &content_;
    std::function<void(const std::string &, int)> include_;

    const Token &current() const { return tokens_[index_]; }
    const Token &ahead(size_t n) const { return tokens_[std::min(index_ + n, tokens_.size() - 1)]; }
    // Returns a copy and stays put on the final End token. A loop that waits for a closing mark
    // therefore has to fail on End itself or call something that does, or it would run forever.
    Token advance() { return tokens_[index_ < tokens_.size() - 1 ? index_++ : index_]; }

    [[noreturn]] void fail(const std::string &message) const {
        const Token &token = current();
        std::string near = token.kind == TokenKind::End ? "end of input" : "'" + token.text + "'";
        throw MofError(lexer_.source() + ":" + std::to_string(token.line) + ": " + message + " near " + near);
    }
    bool isPunct(const char *p) const { return current().kind == TokenKind::Punct && current().text == p; }
    bool isWord(const char *w) const { return current().kind == TokenKind::Identifier && iequals(current().text, w); }
    void expectPunct(const char *p) {
        if (!isPunct(p)) fail(std::string("expected '") + p + "'");
        advance();
    }
    std::string expectIdentifier(const char *what) {
        if (current().kind != TokenKind::Identifier) fail(std::string("expected ") + what);
        return advance().text;
    }

    void declaration() {
        if (isPunct("#")) return pragma();
        if (isWord("qualifier")) return qualifierDeclaration();
        Qualifiers qualifiers;
        if (isPunct("[")) qualifiers = qualifierList();
        if (isWord("class")) return classDeclaration(std::move(qualifiers));
        if (isWord("instance")) return skipInstance();
        fail("expected a class, qualifier or instance declaration");
    }

    void pragma() {
        advance();
        if (!isWord("pragma")) fail("expected 'pragma'");
        advance();
        std::string name = expectIdentifier("a pragma name");
        int line = current().line;
        expectPunct("(");
        std::string argument;
        if (current().kind == TokenKind::String) argument = stringLiteral();
        while (!isPunct(")")) {
            if (current().kind == TokenKind::End) fail("unterminated pragma");
            advance();
        }
        advance();
        if (iequals(name, "include")) include_(argument, line);
    }

    std::string stringLiteral() {
        std::string text;
        while (current().kind == TokenKind::String) text += advance().text;
        return text;
    }

    // A data type name; nullopt when the identifier names a class (a reference follows).
    std::optional<CimType> dataType() {
        if (current().kind != TokenKind::Identifier) fail("expected a type");
        auto type = typeFromName(current().text);
        // The word reference is not accepted as a type, since references are written as a class
        // name followed by REF. The token is not consumed, so the caller can still use the word.
        if (type && *type == CimType::Reference) return std::nullopt;
        return type;
    }

    void qualifierDeclaration() {
        advance();
        QualifierType declared;
        declared.name = expectIdentifier("a qualifier name");
        expectPunct(":");
        auto type = dataType();
        if (!type) fail("a qualifier's type must be a data type");
        advance();
        declared.type = *type;
        if (isPunct("[")) {
            advance();
            if (current().kind == TokenKind::Number) advance();  // a size: not kept for qualifiers
            expectPunct("]");
            declared.isArray = true;
        }
        declared.defaultValue = Value::null(declared.type, declared.isArray);
        if (isPunct("=")) {
            advance();
            declared.defaultValue = literalValue(declared.type, declared.isArray);
        }
        while (isPunct(",")) {
            advance();
            std::string part = expectIdentifier("Scope or Flavor");
            std::vector<std::string> words = parenthesisedWords();
            if (iequals(part, "flavor")) applyFlavors(words, declared.toSubclass, declared.overridable,
                                                     declared.translatable);
        }
        expectPunct(";");
        auto &types = content_.qualifierTypes;
        auto existing = std::find_if(types.begin(), types.end(),
                                     [&](const QualifierType &t) { return iequals(t.name, declared.name); });
        // A repeated declaration replaces the earlier one in place, which keeps names unique for
        // findQualifierType. Qualifiers parsed before that keep the settings they copied.
        if (existing != types.end())
            *existing = std::move(declared);
        else
            types.push_back(std::move(declared));
    }

    std::vector<std::string> parenthesisedWords() {
        std::vector<std::string> words;
        expectPunct("(");
        while (!isPunct(")")) {
            if (current().kind == TokenKind::Identifier) words.push_back(current().text);
            else if (!isPunct(",")) fail("expected a name");
            advance();
        }
        advance();
        return words;
    }

    static void applyFlavors(const std::vector<std::string> &words, bool &toSubclass, bool &overridable,
                             bool &translatable) {
        // Words are applied in order on top of the values passed in: a later word wins, what is
        // not mentioned stays, and unknown words are ignored.
        for (const auto &word : words) {
            if (iequals(word, "restricted")) toSubclass = false;
            else if (iequals(word, "tosubclass")) toSubclass = true;
            else if (iequals(word, "disableoverride")) overridable = false;
            else if (iequals(word, "enableoverride")) overridable = true;
            else if (iequals(word, "translatable")) translatable = true;
        }
    }

    Qualifiers qualifierList() {
        Qualifiers qualifiers;
        expectPunct("[");
        while (true) {
            qualifiers.push_back(qualifier());
            if (isPunct(",")) {
                advance();
                continue;
            }
            expectPunct("]");
            return qualifiers;
        }
    }

    Qualifier qualifier() {
        Qualifier q;
        q.name = expectIdentifier("a qualifier name");
        // The pointer leads into content_.qualifierTypes and could dangle if that vector grew;
        // nothing called from here adds to it.
        const QualifierType *declared = content_.findQualifierType(q.name);
        if (declared) {
            q.name = declared->name;
            q.toSubclass = declared->toSubclass;
            q.overridable = declared->overridable;
            q.translatable = declared->translatable;
        }
        if (isPunct("(")) {
            advance();
            q.value = declared ? literalValue(declared->type, false) : inferredValue();
            expectPunct(")");
        } else if (isPunct("{")) {
            q.value = declared ? literalValue(declared->type, true) : inferredValue();
        } else {
            q.value = Value::scalar(CimType::Boolean, "true");
            // A bare name means true for a boolean, even if the declared default is false. For
            // other types it takes the declared default, which is null if none was given.
            if (declared && declared->type != CimType::Boolean) q.value = declared->defaultValue;
        }
        if (isPunct(":")) {
            advance();
            std::vector<std::string> words;
            while (current().kind == TokenKind::Identifier) words.push_back(advance().text);
            applyFlavors(words, q.toSubclass, q.overridable, q.translatable);
        }
        return q;
    }

    // A value of an undeclared qualifier, typed from its literal.
    Value inferredValue() {
        // Looks at the first literal to choose a type, then goes back so that literalValue reads
        // the whole value from its start. One element decides for an array.
        size_t start = index_;
        bool isArray = isPunct("{");
        if (isArray) advance();
        CimType type = CimType::String;
        // 7 becomes Sint64 and 1.5 Real64. The 0x test keeps 0x1E an integer although it contains
        // an E.
        if (current().kind == TokenKind::Number)
            type = current().text.find_first_of(".eE") != std::string::npos && current().text.find("0x") != 0
                       ? CimType::Real64
                       : CimType::Sint64;
        else if (isWord("true") || isWord("false"))
            type = CimType::Boolean;
        index_ = start;
        return literalValue(type, isArray);
    }

    Value literalValue(CimType type, bool isArray) {
        Value value = Value::null(type, isArray);
        if (isWord("null")) {
            advance();
            return value;
        }
        if (!isArray) {
            value.isNull = false;
            value.items.push_back(scalarLiteral(type));
            return value;
        }
        value.isNull = false;
        bool braced = isPunct("{");
        // An array may be written as a single value without braces: 5 then gives one item. Empty
        // braces give an array with no items that is not null.
        if (!braced) {
            value.items.push_back(scalarLiteral(type));
            return value;
        }
        advance();
        while (!isPunct("}")) {
            value.items.push_back(scalarLiteral(type));
            if (isPunct(",")) advance();
            else if (!isPunct("}")) fail("expected ',' or '}'");
        }
        advance();
        return value;
    }

    std::string scalarLiteral(CimType type) {
        // This refers to an element of tokens_, not to the current position, so token.kind below
        // is still the literal's kind after advance.
        const Token &token = current();
        switch (token.kind) {
            case TokenKind::String:
                return stringLiteral();
            case TokenKind::Char:
            case TokenKind::Number: {
                std::string text = advance().text;
                return token.kind == TokenKind::Number && type != CimType::Real32 && type != CimType::Real64
                           ? numberText(text, lexer_)
                           : text;
            }
            case TokenKind::Identifier:
                if (isWord("true") || isWord("false")) return toLower(advance().text);
                fail("expected a value");
            case TokenKind::Punct:
                if (isPunct("$")) {  // an alias: kept as its name
                    advance();
                    return "$" + expectIdentifier("an alias name");
                }
                fail("expected a value");
            default:
                fail("expected a value");
        }
    }

    void classDeclaration(Qualifiers qualifiers) {
        advance();
        CimClass cls;
        cls.name = expectIdentifier("a class name");
        cls.qualifiers = std::move(qualifiers);
        if (isPunct(":")) {
            advance();
            cls.superClass = expectIdentifier("a superclass name");
        }
        expectPunct("{");
        while (!isPunct("}")) {
            if (current().kind == TokenKind::End) fail("unterminated class " + cls.name);
            feature(cls);
        }
        advance();
        expectPunct(";");
        // Features read here are declared by this class itself; inherited ones are not merged in.
        // The class enters the content once its closing semicolon is read, so a syntax error
        // leaves no half-filled class.
        for (auto &property : cls.properties) property.classOrigin = cls.name;
        for (auto &method : cls.methods) method.classOrigin = cls.name;
        content_.classes.push_back(std::move(cls));
    }

    // "<type> <name>" or "<Class> REF <name>"; fills the type fields of the element.
    template <typename Element>
    void typedName(Element &element) {
        // The type is judged before the word is consumed. In "Foo REF Bar" the word Foo is no data
        // type, so REF must follow, and the element becomes a reference of class Foo named Bar.
        auto type = dataType();
        std::string typeWord = advance().text;
        if (type) {
            element.type = *type;
        } else if (isWord("ref")) {
            advance();
            element.type = CimType::Reference;
            element.referenceClass = typeWord;
        } else {
            fail("unknown type " + typeWord);
        }
        element.name = expectIdentifier("a name");
    }

    int arraySize(const std::string &text) const {
        // numberText first turns hex and binary into decimal, so 0x10 is size 16. from_chars has
        // to use up the text, which rejects 1.5, and it reports values too large for int.
        std::string digits = numberText(text, lexer_);
        int size = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (error != std::errc() || end != digits.data() + digits.size() || size < 0)
            fail("bad array size " + text);
        return size;
    }

    template <typename Element>
    void arraySuffix(Element &element) {
        if (!isPunct("[")) return;
        advance();
        element.isArray = true;
        if (current().kind == TokenKind::Number) element.arraySize = arraySize(advance().text);
        expectPunct("]");
    }

    void feature(CimClass &cls) {
        Qualifiers qualifiers;
        if (isPunct("[")) qualifiers = qualifierList();
        // Properties and methods both begin with a type and a name, and just the parenthesis after
        // them tells which it is. The start is therefore read into a Property, and method takes
        // name and type from it.
        Property property;
        typedName(property);
        if (isPunct("(")) return method(cls, std::move(qualifiers), property);
        property.qualifiers = std::move(qualifiers);
        arraySuffix(property);
        property.value = Value::null(property.type, property.isArray);
        if (isPunct("=")) {
            advance();
            if (property.type == CimType::Reference) {
                std::string text = stringLiteral();
                property.value = Value::null(CimType::Reference);
                (void)text;  // a default object path is not kept
            } else {
                property.value = literalValue(property.type, property.isArray);
            }
        }
        expectPunct(";");
        cls.properties.push_back(std::move(property));
    }

    void method(CimClass &cls, Qualifiers qualifiers, const Property &head) {
        if (head.type == CimType::Reference) fail("a method cannot return a reference");
        Method m;
        m.name = head.name;
        m.returnType = head.type;
        m.qualifiers = std::move(qualifiers);
        expectPunct("(");
        while (!isPunct(")")) {
            Parameter parameter;
            if (isPunct("[")) parameter.qualifiers = qualifierList();
            typedName(parameter);
            arraySuffix(parameter);
            if (isPunct("=")) {  // a default of a parameter: read and dropped
                advance();
                literalValue(parameter.type == CimType::Reference ? CimType::String : parameter.type,
                             parameter.isArray);
            }
            m.parameters.push_back(std::move(parameter));
            if (isPunct(",")) advance();
            else if (!isPunct(")")) fail("expected ',' or ')'");
        }
        advance();
        expectPunct(";");
        cls.methods.push_back(std::move(m));
    }

    void skipInstance() {
        advance();
        int depth = 0;
        while (current().kind != TokenKind::End) {
            // Counts braces so that arrays nested in the instance body do not end it: { A = {1}; }
            // reaches depth 2 and ends when the count is back at 0. Braces inside strings are not
            // punctuation tokens and do not count.
            if (isPunct("{")) ++depth;
            if (isPunct("}") && --depth == 0) {
                advance();
                expectPunct(";");
                return;
            }
            advance();
        }
        fail("unterminated instance declaration");
    }
};

}  // namespace

const QualifierType *MofContent::findQualifierType(std::string_view name) const {
    for (const auto &type : qualifierTypes)
        if (iequals(type.name, name)) return &type;
    return nullptr;
}

void MofReader::readText(std::string_view text, const std::string &sourceName,
                         const std::filesystem::path &includeBase) {
    Lexer lexer(text, sourceName);
    auto include = [&](const std::string &name, int line) {
        if (includeDepth_ >= kMaxIncludeDepth)
            throw MofError(sourceName + ":" + std::to_string(line) + ": includes nested too deeply");
        std::filesystem::path target = includeBase / name;
        // Nested files share one depth counter. It is lowered on both ways out, so a failed
        // include does not use up depth for later reads.
        ++includeDepth_;
        try {
            readFile(target);
        } catch (...) {
            --includeDepth_;
            throw;
        }
        --includeDepth_;
    };
    // The source is turned into tokens completely before parsing starts, so an unterminated string
    // at its end stops the file before its declarations are added.
    Parser parser(lexer.tokens(), lexer, content_, include);
    parser.parse();
}

void MofReader::readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MofError(path.string() + ": cannot open");
    std::ostringstream text;
    text << in.rdbuf();
    // The temporary string lives until readText returns, which covers the lexer's view of it. The
    // file's own directory becomes the base, so nested includes resolve from the file that names
    // them.
    readText(text.str(), path.string(), path.parent_path());
}

void MofReader::readDirectory(const std::filesystem::path &directory) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file() && iequals(it->path().extension().string(), ".mof")) files.push_back(it->path());
    if (error) throw MofError(directory.string() + ": " + error.message());
    // Directory order is unspecified; sorting makes it repeatable. Files that declare qualifiers
    // have to sort ahead of those that use them for the declared types to apply.
    std::sort(files.begin(), files.end());
    for (const auto &file : files) readFile(file);
}

}  // namespace kavel::cimom
