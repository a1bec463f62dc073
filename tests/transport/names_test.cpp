/*
 * Tests how received files are named. sanitize_file_name turns a sender's name into one safe path
 * component. unique_destination_path finds a free name in a folder, with a hash-based name as the
 * last resort. partial_file_path builds the hidden in-progress file name. resolve_save_dir reads
 * the current settings, and sent_file_name gives the name to send for a local path.
 */
#include "transport/names.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/files.h"
#include "support/scoped.h"
#include "transport/file_hash.h"

namespace vobrent::transport {
namespace {

struct SanitizeCase {
  std::string input;
  std::string expected;
};

class SanitizeFileName : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeFileName, GivesTheReceiversName) {
  EXPECT_EQ(sanitize_file_name(GetParam().input), GetParam().expected);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// Only the text after the last '/' or '\' survives, and a two-character drive prefix such as 'x:'
// is dropped, while a later colon stays. Names that reduce to nothing, '.' or '..' become
// vobrent.bin. Long names are cut on character boundaries with the extension kept. For example,
// 196 'a' plus '.txt' is 200 bytes and is cut to 176 plus '.txt', which is 180 bytes.
INSTANTIATE_TEST_SUITE_P(
    Examples, SanitizeFileName,
    ::testing::Values(
        SanitizeCase{"C:\\Users\\a\\report.pdf", "report.pdf"},
        SanitizeCase{"docs/report.pdf", "report.pdf"}, SanitizeCase{"x:report.pdf", "report.pdf"},
        SanitizeCase{".", "vobrent.bin"}, SanitizeCase{"..", "vobrent.bin"},
        SanitizeCase{"a/..", "vobrent.bin"}, SanitizeCase{"", "vobrent.bin"},
        SanitizeCase{"C:", "vobrent.bin"}, SanitizeCase{"\\\\server\\share", "vobrent.bin"},
        SanitizeCase{"//server/share/x.txt", "x.txt"},
        SanitizeCase{"\\\\?\\C:\\dir\\v.txt", "v.txt"}, SanitizeCase{"\\\\.\\COM1", "vobrent.bin"},
        SanitizeCase{"///", "vobrent.bin"}, SanitizeCase{" ..", ".."}, SanitizeCase{"a/.", "a"},
        SanitizeCase{"..\\report.pdf", "report.pdf"},
        SanitizeCase{"\x01\x1f\x7f\xc2\x80\xc2\x9f", "vobrent.bin"},
        SanitizeCase{"   ", "vobrent.bin"}, SanitizeCase{"re\tport\n.pdf", "report.pdf"},
        SanitizeCase{"  report.pdf  ", "report.pdf"},
        SanitizeCase{"\xe3\x80\x80report.pdf\xe3\x80\x80", "report.pdf"},
        SanitizeCase{"my report.pdf", "my report.pdf"}, SanitizeCase{"ab:c*d?.txt", "ab:c*d?.txt"},
        SanitizeCase{"notes.", "notes."},
        SanitizeCase{repeat("a", 196) + ".txt", repeat("a", 176) + ".txt"},
        SanitizeCase{repeat("\xe4\xbd\xa0", 100) + ".txt", repeat("\xe4\xbd\xa0", 58) + ".txt"},
        SanitizeCase{repeat("b", 200), repeat("b", 180)},
        SanitizeCase{"." + repeat("c", 199), "." + repeat("c", 179)},
        SanitizeCase{repeat("\xe4\xbd\xa0", 70), repeat("\xe4\xbd\xa0", 60)},
        // An extension longer than the limit leaves no room for a stem: the name is cut whole.
        SanitizeCase{"x." + repeat("e", 200), "x." + repeat("e", 178)},
        // Direction controls go, so that the name shows its true order and type.
        SanitizeCase{"invoice\u202e"
                     "fdp.sh",
                     "invoicefdp.sh"},
        SanitizeCase{"\u200e"
                     "a\u200f"
                     "b\u202a"
                     "c\u202b"
                     "d\u202c"
                     "e\u202d"
                     "f\u2066"
                     "g\u2067"
                     "h\u2068"
                     "i\u2069"
                     ".txt",
                     "abcdefghi.txt"},
        SanitizeCase{"\u202e", "vobrent.bin"}, SanitizeCase{"a\u061c.txt", "a.txt"},
        // Their neighbours stay: U+200D (the joiner of emoji), U+2065, U+206A.
        SanitizeCase{"a\u200d\u2065\u206a.txt", "a\u200d\u2065\u206a.txt"},
        // Bytes that are not UTF-8 become U+FFFD.
        SanitizeCase{"a\xff.txt", "a\xef\xbf\xbd.txt"},
        // The partial files' prefix is reserved: such a name would be taken for a resume.
        SanitizeCase{".vobrent-incoming-m1-report.pdf", "vobrent.bin"},
        SanitizeCase{"dir\\.vobrent-incoming-", "vobrent.bin"},
        SanitizeCase{" \x01.vobrent-incoming-x", "vobrent.bin"},
        SanitizeCase{".vobrent-incoming", ".vobrent-incoming"},
        // So is the owner records' prefix: such a name would say whose a kept partial file is.
        SanitizeCase{".vobrent-owner-m1-report.pdf", "vobrent.bin"},
        SanitizeCase{".vobrent-owner", ".vobrent-owner"},
        SanitizeCase{"vobrent-incoming-x", "vobrent-incoming-x"},
        SanitizeCase{".Vobrent-Incoming-x", ".Vobrent-Incoming-x"}));

// These inputs are all separators, a UNC-style path, and sixty four-byte characters (240 bytes,
// over the limit). Each must still give a non-empty name within MAX_FILE_NAME_BYTES that has no
// separator.
TEST(SanitizeFileNameProperties, ResultIsShortNonEmptyAndHasNoSeparators) {
  for (const std::string& in :
       {std::string("a/b\\c"), std::string(300, '/'), std::string("\\\\?\\UNC\\srv\\share\\f"),
        repeat("\xf0\x9f\x98\x80", 60)}) {
    const std::string out = sanitize_file_name(in);
    EXPECT_FALSE(out.empty()) << in;
    EXPECT_LE(out.size(), MAX_FILE_NAME_BYTES) << in;
    EXPECT_EQ(out.find_first_of("/\\"), std::string::npos) << in;
  }
}

using vobrent::testing::TempDir;

void touch(const TempDir& dir, const std::string& name) {
  vobrent::testing::write_file(dir.path / name, "x");
}

struct UniqueCase {
  std::string name;
  std::vector<std::string> taken;
  std::string expected;
};

class UniqueDestination : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueDestination, PicksTheFirstFreeName) {
  TempDir dir{"names"};
  for (const auto& t : GetParam().taken)
    touch(dir, t);
  EXPECT_EQ(unique_destination_path(dir.path, GetParam().name), dir.path / GetParam().expected);
}

// A taken name gets ' (n)' with the lowest free n, placed before the last extension only, so
// 'archive.tar.gz' becomes 'archive.tar (1).gz'. A leading-dot name counts as having no extension,
// and a trailing dot is dropped once the name is numbered.
INSTANTIATE_TEST_SUITE_P(
    Examples, UniqueDestination,
    ::testing::Values(UniqueCase{"report.pdf", {}, "report.pdf"},
                      UniqueCase{"report.pdf", {"report.pdf"}, "report (1).pdf"},
                      UniqueCase{"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
                      UniqueCase{".profile", {".profile"}, ".profile (1)"},
                      UniqueCase{"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
                      UniqueCase{"README", {"README"}, "README (1)"},
                      UniqueCase{"notes.", {"notes."}, "notes (1)"}));

TEST(UniqueDestinationEdges, ParentFolderNameFallsBackToFileStem) {
  TempDir dir{"names"};
  // ".." always exists (the parent folder); the name has no stem.
  EXPECT_EQ(unique_destination_path(dir.path, ".."), dir.path / "file (1)");
}

// A link whose target is missing still occupies the name, so the existence test must not follow
// links.
TEST(UniqueDestinationEdges, DanglingLinkCountsAsTaken) {
  TempDir dir{"names"};
  std::filesystem::create_symlink(dir.path / "nowhere", dir.path / "a.txt");
  EXPECT_EQ(unique_destination_path(dir.path, "a.txt"), dir.path / "a (1).txt");
}

// Once the plain name and every numbered name up to UNIQUE_NAME_TRIES are taken, the result is
// 'vobrent-', then the hex XXH3-64 of the 10 bytes of 'report.pdf', then '.bin'.
TEST(UniqueDestinationEdges, AllNumberedNamesTakenGivesTheHashName) {
  TempDir dir{"names"};
  touch(dir, "report.pdf");
  for (int n = 1; n <= UNIQUE_NAME_TRIES; ++n)
    touch(dir, "report (" + std::to_string(n) + ").pdf");
  const std::string expected = "vobrent-" + hash_hex(XXH3_64bits("report.pdf", 10)) + ".bin";
  EXPECT_EQ(unique_destination_path(dir.path, "report.pdf"), dir.path / expected);
  touch(dir, expected);  // returned unchecked, even when it exists
  EXPECT_EQ(unique_destination_path(dir.path, "report.pdf"), dir.path / expected);
}

// The partial name is the reserved prefix, the mid, a dash and the file name. An empty mid
// therefore leaves two dashes in a row.
TEST(PartialFile, OrdinaryIdsKeepTheExactName) {
  EXPECT_EQ(partial_file_path("/save", "a1B2-c3d4", "report.pdf"),
            std::filesystem::path("/save/.vobrent-incoming-a1B2-c3d4-report.pdf"));
  EXPECT_EQ(partial_file_path("/save", "", "x"),
            std::filesystem::path("/save/.vobrent-incoming--x"));
}

TEST(PartialFile, IdsThatCouldLeaveTheFolderStayInside) {
  // The string is built with an explicit length so that the NUL byte stays inside it.
  const std::vector<std::string> mids = {"../../etc/x", "a/b", "a\\b", "..",
                                         std::string("a\0b", 3)};
  for (const std::string& mid : mids) {
    const auto p = partial_file_path("/save", mid, "report.pdf");
    EXPECT_EQ(p.parent_path(), std::filesystem::path("/save")) << mid;
    EXPECT_EQ(p.filename().string().find('/'), std::string::npos);
    EXPECT_EQ(p, partial_file_path("/save", mid, "report.pdf"));  // stable: /status finds it
  }
  // Distinct mids must not map to the same partial file, even when they differ only in the kind of
  // separator.
  EXPECT_NE(partial_file_path("/save", "a/b", "n"), partial_file_path("/save", "a\\b", "n"));
}

// A save_dir of only whitespace falls back to a folder named Inbox. Any other value is used
// exactly as stored, surrounding spaces included.
TEST(SaveDir, BlankSaveDirFallsBackAndOthersAreUsedAsStored) {
  settings::Settings s = settings::default_settings();
  s.save_dir = "   ";
  settings::set_current_settings(s);
  EXPECT_EQ(resolve_save_dir().filename(), "Inbox");
  s.save_dir = " /tmp/recv ";
  settings::set_current_settings(s);
  EXPECT_EQ(resolve_save_dir(), std::filesystem::path(" /tmp/recv "));
}

// A trailing '.' takes its parent folder's name, while '..' and the root have no usable name. A
// last component that is not valid UTF-8 also falls back to vobrent.bin, whereas
// sanitize_file_name replaces such bytes.
TEST(SentFileName, LastComponentOrDefault) {
  EXPECT_EQ(sent_file_name("/home/a/report.pdf"), "report.pdf");
  EXPECT_EQ(sent_file_name("/home/a/dir/."), "dir");
  EXPECT_EQ(sent_file_name("/home/a/.."), "vobrent.bin");
  EXPECT_EQ(sent_file_name("/"), "vobrent.bin");
  EXPECT_EQ(sent_file_name("/tmp/a\xff.bin"), "vobrent.bin");
}

}  // namespace
}  // namespace vobrent::transport
