// Whole lists in their line form, read as they arrive in pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/storageapi/list_stream.h"

namespace {

using kavel::storageapi::FieldViews;
using kavel::storageapi::LineListReader;

struct Taken final : kavel::storageapi::ListSink {
    void expect(size_t records) override { announced = records; }
    void take(std::string_view kind, const FieldViews &fields) override {
        std::string line = std::string(kind) + ":";
        for (const auto &[name, value] : fields) line += std::string(name) + "=" + std::string(value) + ";";
        records.push_back(line);
    }
    size_t announced = 0;
    std::vector<std::string> records;
};

const std::string kList =
    "kavel-list 1 generation=42 records=2 history=h%25 1\n"
    "igroup\tname=g1\telement-name=tab%09cr%0Dlf%0A100%25\tmember=a\tmember=b\n"
    "igroup\tname=g2\telement-name=\n"
    "end\n";

// Every split of the answer into two pieces, and one byte at a time, reads the same.
TEST(LineList, ReadsTheSameRecordsHoweverTheAnswerIsCut) {
    const std::vector<std::string> expected{"igroup:name=g1;element-name=tab\tcr\rlf\n100%;member=a;member=b;",
                                            "igroup:name=g2;element-name=;"};
    for (size_t cut = 0; cut <= kList.size(); ++cut) {
        Taken taken;
        LineListReader reader(taken);
        reader.feed(std::string_view(kList).substr(0, cut));
        reader.feed(std::string_view(kList).substr(cut));
        ASSERT_EQ(reader.finish(), "") << "cut at " << cut;
        EXPECT_EQ(taken.records, expected) << "cut at " << cut;
        EXPECT_EQ(taken.announced, 2u);
        EXPECT_EQ(reader.generation(), 42u);
        EXPECT_EQ(reader.history(), "h% 1");
    }
    Taken taken;
    LineListReader reader(taken);
    for (char c : kList) reader.feed(std::string_view(&c, 1));
    EXPECT_EQ(reader.finish(), "");
    EXPECT_EQ(taken.records, expected);
}

// An answer that is cut short or not in the form is never taken as a whole list.
TEST(LineList, RefusesAnswersThatAreNotWhole) {
    const std::string header = "kavel-list 1 generation=7 records=1 history=x\n";
    const std::string record = "lun\tpath=/vol/vol0/lun0\n";
    const struct {
        const char *what;
        std::string answer;
        const char *says;
    } cases[] = {
        {"no end line", header + record, "ends before its end line"},
        {"cut within a line", header + "lun\tpath=/vol", "ends within a line"},
        {"fewer records", header + "end\n", "0 records where 1 were announced"},
        {"more records", header + record + record + "end\n", "more records than were announced"},
        {"text after the end", header + record + "end\nlun\n", "text after the end line"},
        {"a bad escape", header + "lun\tpath=/vol/%zz\nend\n", "a '%' that does not begin an escape"},
        {"an escape cut short", header + "lun\tpath=/vol/%2\nend\n", "a '%' that does not begin an escape"},
        {"a field without a name", header + "lun\t=x\nend\n", "not name=value"},
        {"a field without a value sign", header + "lun\tpath\nend\n", "not name=value"},
        {"a record without a kind", header + "\tpath=x\nend\n", "without a kind"},
        {"another version", "kavel-list 2 generation=7 records=0 history=x\nend\n", "another version"},
        {"no generation", "kavel-list 1 records=0 history=x\nend\n", "does not give generation"},
        {"a generation that is no number", "kavel-list 1 generation=7x records=0 history=x\nend\n",
         "does not give generation"},
        {"empty", "", "ends before its end line"},
    };
    for (const auto &c : cases) {
        Taken taken;
        LineListReader reader(taken);
        reader.feed(c.answer);
        const std::string wrong = reader.finish();
        EXPECT_NE(wrong.find(c.says), std::string::npos) << c.what << ": " << wrong;
    }
}

}  // namespace
