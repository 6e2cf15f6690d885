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

TEST(CsvExporter, CellsThatReadAsFormulasAreKeptAsText) {
  struct Case {
    Row fields;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {{"=1+2"}, "'=1+2"},
           {{"+SUM(A1)", "-2", "@cmd"}, "'+SUM(A1),'-2,'@cmd"},
           {{"=HYPERLINK(\"x\",\"y\")"}, "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
           {{"\t=1"}, "\"'\t=1\""},
           {{"a=1", "x-1", "mail@x"}, "a=1,x-1,mail@x"},
       }) {
    EXPECT_EQ(CsvExporter::escape_row(c.fields), c.line);
  }
  EXPECT_EQ(CsvExporter::to_text({"=h"}, {{"=r"}}), "\xEF\xBB\xBF'=h\n'=r\n");
}

TEST(CsvExporter, FileFormKeepsEachRowsOwnWidth) {
  EXPECT_EQ(CsvExporter::to_text({}, {}), "\xEF\xBB\xBF\n");
  EXPECT_EQ(CsvExporter::to_text({"h1", "h2"}, {{"1"}, {"1", "2", "3"}}),
            "\xEF\xBB\xBFh1,h2\n1\n1,2,3\n");
}

}  // namespace
}  // namespace nolva::exports::csv
