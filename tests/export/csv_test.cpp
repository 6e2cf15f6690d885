#include "export/csv.hpp"

#include <gtest/gtest.h>

namespace nolva::exports::csv {
namespace {

TEST(CsvExporter, QuotesOnlyFieldsThatNeedIt) {
  struct Case {
    Row fields;
    std::string line;
  };
  for (const auto& c :
       std::vector<Case>{{{"a,b"}, "\"a,b\""},
                         {{"say \"\"x"}, "\"say \"\"\"\"x\""},
                         {{"tab\there", "cr\r"}, "\"tab\there\",\"cr\r\""},
                         {{"  blanks  ", "semi;colon", "中文"}, "  blanks  ,semi;colon,中文"},
                         {{"a", "", "c"}, "a,,c"},
                         {{""}, ""},
                         {{}, ""}}) {
    EXPECT_EQ(CsvExporter::escape_row(c.fields), c.line);
  }
}

TEST(CsvExporter, FileFormKeepsEachRowsOwnWidth) {
  EXPECT_EQ(CsvExporter::to_text({}, {}), "\xEF\xBB\xBF\n");
  EXPECT_EQ(CsvExporter::to_text({"h1", "h2"}, {{"1"}, {"1", "2", "3"}}),
            "\xEF\xBB\xBFh1,h2\n1\n1,2,3\n");
}

}  // namespace
}  // namespace nolva::exports::csv
