// A small XML writer for CIM-XML answers. Empty elements are written with an explicit end tag, since some
// clients cannot read self-closing CLASS or METHOD elements.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavel::cimom {

class XmlWriter {
public:
    using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

    XmlWriter();
    // A writer of a part of a document: no XML declaration.
    static XmlWriter fragment();
    void open(std::string_view name, const Attributes &attributes = {});
    void text(std::string_view content);
    void close();
    // An element holding only text.
    void element(std::string_view name, std::string_view content, const Attributes &attributes = {});
    // Text another writer made (a fragment), as it is.
    void raw(std::string_view written) { out_ += written; }
    const std::string &str() const { return out_; }
    // What was written, handed over without a copy; the writer is empty after.
    std::string take() {
        std::string taken = std::move(out_);
        out_.clear();
        return taken;
    }

private:
    std::string out_;
    std::vector<std::string> open_;
    void escape(std::string_view content, bool attribute);
};

}  // namespace kavel::cimom
