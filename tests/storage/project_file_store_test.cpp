#include "storage/project_file_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/deliverables_manifest.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::storage {
namespace {

namespace fs = std::filesystem;
namespace pfs = project_file_store;

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(SegmentNames, KeysBecomeSafeFolderNames) {
  struct Case {
    std::string key, segment;
  };
  for (const auto& c : std::vector<Case>{{"Report", "Report"},
                                         {"a/b", "a_b_0468cf61"},
                                         {"///", "____e7153e64"},
                                         {"", "artifact_84222325"},
                                         {"报告", "报告"},
                                         {"../up", "__up_"},
                                         {" padded ", "padded"}}) {
    const auto seg = pfs::seg_of(c.key);
    if (c.segment.ends_with('_'))
      EXPECT_TRUE(seg.starts_with(c.segment) && seg.size() == c.segment.size() + 8) << seg;
    else
      EXPECT_EQ(seg, c.segment) << c.key;
    EXPECT_EQ(seg.find('/'), std::string::npos);
    EXPECT_EQ(seg.find(".."), std::string::npos);
  }
  EXPECT_EQ(scoped_store::sanitize("  a b/c..d  "), "a_b_c_d");
  EXPECT_EQ(scoped_store::sanitize("..."), "_.");
  EXPECT_EQ(scoped_store::sanitize_unicode("报告:v1"), "报告_v1");
}

TEST(VersionFiles, OnlyWellFormedRegularFilesAreVersions) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> version;
    std::string ext;
  };
  for (const auto& c : std::vector<Case>{{"r-v2.md", 2, "md"},
                                         {"r-v007.tar.gz", 7, "tar.gz"},
                                         {"r-v2", std::nullopt, ""},
                                         {"r-vx.md", std::nullopt, ""},
                                         {"r-v.md", std::nullopt, ""},
                                         {"r-v3.", std::nullopt, ""},
                                         {"rr-v3.md", std::nullopt, ""},
                                         {"r-v99999999999999999999.md", std::nullopt, ""}}) {
    const auto parsed = pfs::parse_version_file("r", c.name);
    ASSERT_EQ(parsed.has_value(), c.version.has_value()) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->first, *c.version);
      EXPECT_EQ(parsed->second, c.ext);
    }
  }

  testing::TempDir dir;
  write(dir / "r" / "r-v2.md", "22");
  write(dir / "r" / "r-v10.md", "1010");
  write(dir / "r" / "notes.md", "x");
  fs::create_symlink(dir / "r" / "r-v2.md", dir / "r" / "r-v11.md");
  const auto files = pfs::scan_version_files(dir / "r", "r");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].version, 10);
  EXPECT_EQ(files[0].size, 4u);
  EXPECT_EQ(files[1].file_name, "r-v2.md");
  EXPECT_TRUE(pfs::scan_version_files(dir / "missing", "r").empty());
}

TEST(Manifest, RemovingEntriesRewritesOnlyWhenSomethingMatched) {
  testing::TempDir dir;
  deliverables_manifest::ManifestDoc doc;
  doc.entries.push_back({"K", 1, "K/K-v1.md", std::nullopt, "me", 5, std::nullopt});
  doc.entries.push_back({"K", 2, "K/K-v2.md", "task", std::nullopt, 6, "ab"});
  doc.entries.push_back({"Other", 1, "Other/Other-v1.md", std::nullopt, std::nullopt, 7, {}});
  ASSERT_TRUE(deliverables_manifest::write_manifest(dir.path(), doc));

  EXPECT_EQ(deliverables_manifest::remove_entries(dir.path(), "Nope", "Nope", std::nullopt), 0u);
  EXPECT_EQ(deliverables_manifest::remove_entries(dir.path(), "K", "K", 2), 1u);
  auto left = deliverables_manifest::read_manifest(dir.path());
  ASSERT_EQ(left.entries.size(), 2u);
  EXPECT_EQ(left.entries[0].published_by, "me");
  EXPECT_EQ(deliverables_manifest::remove_entries(dir.path(), "K", "K", std::nullopt), 1u);
  EXPECT_EQ(deliverables_manifest::remove_entries(dir.path(), "Other", "Other", std::nullopt), 1u);
  std::ifstream in(dir / ".manifest.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"entries\": []\n}");

  // Duplicate members or missing required ones make the whole file unreadable.
  write(dir / ".manifest.json",
        R"({"entries":[{"key":"a","key":"b","version":1,"file":"a/a-v1.md","published_at":1}]})");
  EXPECT_TRUE(deliverables_manifest::read_manifest(dir.path()).entries.empty());
  write(dir / ".manifest.json", R"({"entries":[{"key":"a","version":1,"file":"a/a-v1.md"}]})");
  EXPECT_TRUE(deliverables_manifest::read_manifest(dir.path()).entries.empty());
}

TEST(RemoveDeliverable, VersionFilterAndFolderCleanup) {
  testing::TempDir dir;
  const pfs::ProjectFileStore store(dir / "projects");
  const auto shelf = store.deliverables_dir(std::nullopt, "p1");
  EXPECT_EQ(shelf, dir / "projects" / "p1" / "deliverables");
  write(shelf / "r" / "r-v1.md", "1");
  write(shelf / "r" / "r-v2.md", "2");
  EXPECT_EQ(store.remove_deliverable_at(std::nullopt, "p1", "r", 2), 1u);
  EXPECT_TRUE(fs::exists(shelf / "r" / "r-v1.md"));
  EXPECT_EQ(store.remove_deliverable_at(std::nullopt, "p1", "r", 5), 0u);
  EXPECT_EQ(store.remove_deliverable_at(std::nullopt, "p1", "r", std::nullopt), 1u);
  EXPECT_FALSE(fs::exists(shelf / "r"));
  EXPECT_EQ(store.remove_deliverable_at(std::nullopt, "p1", "r", std::nullopt), 0u);

  // A deliverables folder that is a link out of the bound project is refused.
  const auto bound = dir / "bound";
  write(dir / "elsewhere" / "k" / "k-v1.md", "x");
  fs::create_directories(bound);
  fs::create_symlink(dir / "elsewhere", bound / "deliverables");
  auto refused = store.remove_deliverable_at(bound, "p2", "k", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("refusing to touch path outside store root: "));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "k" / "k-v1.md"));
}

}  // namespace
}  // namespace nolva::storage
