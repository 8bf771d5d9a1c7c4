// DOS text-mode streams on real files: line ends, the Ctrl-Z end mark, the cut on "r+", the
// formatter's 0 flag for texts, tokens, the table of streams, and failed writes.
#include "pc/dos_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace pc {
namespace {

namespace fs = std::filesystem;

class DosStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DosCloseAll();
    std::string pattern = (fs::temp_directory_path() / "dos_stream_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    DosCloseAll();
    fs::remove_all(folder_);
  }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  void WriteBytes(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string ReadBytes(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Everything DosGetc hands out until the end of the data.
  static std::string ReadAll(DosStream* stream) {
    std::string text;
    for (int c = DosGetc(stream); c != kEndOfFile; c = DosGetc(stream)) {
      text += static_cast<char>(c);
    }
    return text;
  }

  // The bytes that writing through a fresh "w+" stream leaves on disk.
  std::string Written(const std::function<bool(DosStream*)>& write) {
    fs::remove(Path("out.txt"));
    DosStream* stream = DosOpen(Path("out.txt").c_str(), "w+");
    EXPECT_NE(stream, nullptr);
    EXPECT_TRUE(write(stream));
    EXPECT_TRUE(DosClose(stream));
    return ReadBytes("out.txt");
  }

  fs::path folder_;
};

TEST_F(DosStreamTest, ReadingTurnsCrLfIntoLfAndStopsAtCtrlZ) {
  struct Case {
    std::string on_disk;
    std::string read;
  };
  const std::string long_line(511, 'x');  // puts the CR LF across the read buffer's edge
  const Case cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\nb", "a\nb"},
      {"a\rb", "a\rb"},
      {"a\r", "a\r"},
      {"\r\r\n", "\r\n"},
      {"ab\x1a"
       "cd\r\n",
       "ab"},
      {"\x1a", ""},
      {"00 03\r\n\x1a", "00 03\n"},
      {long_line + "\r\nz", long_line + "\nz"},
  };
  for (const Case& c : cases) {
    WriteBytes("in.txt", c.on_disk);
    for (const char* mode : {"r", "r+"}) {
      DosStream* stream = DosOpen(Path("in.txt").c_str(), mode);
      ASSERT_NE(stream, nullptr) << mode;
      EXPECT_EQ(ReadAll(stream), c.read) << "mode " << mode << ", bytes " << c.on_disk;
      // The end stays the end until the stream is rewound.
      EXPECT_EQ(DosGetc(stream), kEndOfFile);
      EXPECT_TRUE(DosRewind(stream));
      EXPECT_EQ(ReadAll(stream), c.read);
      EXPECT_TRUE(DosClose(stream));
    }
  }
}

TEST_F(DosStreamTest, WritingStoresLfAsCrLf) {
  EXPECT_EQ(Written([](DosStream* s) { return DosWrite(s, "a\nb\n\n", 5); }), "a\r\nb\r\n\r\n");
  EXPECT_EQ(Written([](DosStream* s) { return DosPutc(s, '\n') && DosPutc(s, kCtrlZ); }),
            "\r\n\x1a");
  // A CR written by itself stays alone; only LF gains a CR.
  EXPECT_EQ(Written([](DosStream* s) { return DosWrite(s, "x\ry", 3); }), "x\ry");
  // Longer than the stream's buffer.
  std::string lines;
  std::string stored;
  for (int i = 0; i < 300; ++i) {
    lines += "ab\n";
    stored += "ab\r\n";
  }
  EXPECT_EQ(Written([&](DosStream* s) { return DosWrite(s, lines.data(), lines.size()); }), stored);
}

TEST_F(DosStreamTest, OpenForUpdateCutsOneTrailingCtrlZ) {
  struct Case {
    std::string before;
    const char* mode;
    std::string after;
  };
  const Case cases[] = {
      {"05 01 02 01 01 1\r\n\x1a", "r+", "05 01 02 01 01 1\r\n"},
      {"x\x1a\x1a", "r+", "x\x1a"},
      {"\x1a", "r+", ""},
      {"a\x1a"
       "b",
       "r+",
       "a\x1a"
       "b"},                              // only a last byte is cut
      {"05\r\n\x1a", "r", "05\r\n\x1a"},  // reading alone never changes the file
      {"", "r+", ""},
  };
  for (const Case& c : cases) {
    WriteBytes("setup.cfg", c.before);
    DosStream* stream = DosOpen(Path("setup.cfg").c_str(), c.mode);
    ASSERT_NE(stream, nullptr);
    // Cut at once, before anything is read.
    EXPECT_EQ(ReadBytes("setup.cfg"), c.after) << c.mode << " " << c.before;
    EXPECT_TRUE(DosClose(stream));
    EXPECT_EQ(ReadBytes("setup.cfg"), c.after);
  }
}

// A created file stands under its name only once what was written reached the disk; until
// then the folder holds no name for it at all. It never takes the place of a file.
TEST_F(DosStreamTest, CreateNamesTheFileOnlyOnceItIsWrittenAndNeverOverAnother) {
  const auto entries = [&] { return std::distance(fs::directory_iterator(folder_), {}); };
  DosStream* stream = DosOpen(Path("f.txt").c_str(), "w+");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(DosWrite(stream, "new\n", 4));
  EXPECT_EQ(entries(), 0) << "a name before the file is complete";
  EXPECT_TRUE(DosRewind(stream));
  EXPECT_EQ(ReadAll(stream), "new\n");
  EXPECT_TRUE(DosFlush(stream));
  EXPECT_EQ(ReadBytes("f.txt"), "new\r\n");
  EXPECT_TRUE(DosClose(stream));
  EXPECT_EQ(ReadBytes("f.txt"), "new\r\n");
  EXPECT_EQ(entries(), 1);

  // Over a file, a symbolic link or a folder: refused, and what stands there is left alone.
  fs::create_symlink("elsewhere", Path("link.txt"));
  fs::create_directory(Path("folder.txt"));
  for (const char* name : {"f.txt", "link.txt", "folder.txt"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(DosOpen(Path(name).c_str(), "w+"), nullptr);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(ReadBytes("f.txt"), "new\r\n");
  EXPECT_TRUE(fs::is_symlink(Path("link.txt")));

  // A file that comes to stand under the name while the new one is written keeps its place:
  // the creation fails instead.
  stream = DosOpen(Path("g.txt").c_str(), "w+");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(DosWrite(stream, "mine\n", 5));
  WriteBytes("g.txt", "theirs");
  errno = 0;
  EXPECT_FALSE(DosFlush(stream));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(DosClose(stream));
  EXPECT_EQ(ReadBytes("g.txt"), "theirs");
  EXPECT_EQ(entries(), 4);
}

TEST_F(DosStreamTest, RewindAndWriteOverwritesFromTheFirstByteWithoutShortening) {
  WriteBytes("setup.cfg", "05 03 00 00 00 0 and more text\r\n\x1a");
  DosStream* stream = DosOpen(Path("setup.cfg").c_str(), "r+");
  ASSERT_NE(stream, nullptr);
  char token[3];
  ASSERT_EQ(DosReadToken(stream, token, sizeof token), TokenRead::kToken);
  EXPECT_TRUE(DosRewind(stream));
  EXPECT_TRUE(DosWrite(stream, "1\n", 2));
  EXPECT_TRUE(DosPutc(stream, kCtrlZ));
  EXPECT_TRUE(DosFlush(stream));
  EXPECT_EQ(ReadBytes("setup.cfg"),
            "1\r\n\x1a"
            "3 00 00 00 0 and more text\r\n");
  EXPECT_TRUE(DosClose(stream));
}

TEST_F(DosStreamTest, TokensAreSeparatedByAnyWhiteSpace) {
  WriteBytes("t.txt", "  ab\tc\r\n\r\n d\v\fe  \x1a f");
  DosStream* stream = DosOpen(Path("t.txt").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  char token[16];
  for (const char* expected : {"ab", "c", "d", "e"}) {
    ASSERT_EQ(DosReadToken(stream, token, sizeof token), TokenRead::kToken);
    EXPECT_STREQ(token, expected);
  }
  // The end leaves the destination as it was.
  EXPECT_EQ(DosReadToken(stream, token, sizeof token), TokenRead::kEnd);
  EXPECT_STREQ(token, "e");
  EXPECT_TRUE(DosClose(stream));
}

TEST_F(DosStreamTest, LongTokenKeepsWhatFitsAndSkipsTheRest) {
  WriteBytes("t.txt", "12345 67\x1a");
  DosStream* stream = DosOpen(Path("t.txt").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  char field[3] = {'?', '?', '?'};
  ASSERT_EQ(DosReadToken(stream, field, sizeof field), TokenRead::kToken);
  EXPECT_STREQ(field, "12");
  ASSERT_EQ(DosReadToken(stream, field, sizeof field), TokenRead::kToken);
  EXPECT_STREQ(field, "67");  // ended by the Ctrl-Z
  EXPECT_EQ(DosReadToken(stream, field, sizeof field), TokenRead::kEnd);
  EXPECT_TRUE(DosClose(stream));
}

TEST_F(DosStreamTest, TokenLeavesTheWhiteSpaceBehindItUnread) {
  WriteBytes("t.txt", "ab\r\ncd");
  DosStream* stream = DosOpen(Path("t.txt").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  char token[8];
  ASSERT_EQ(DosReadToken(stream, token, sizeof token), TokenRead::kToken);
  EXPECT_EQ(DosGetc(stream), '\n');
  EXPECT_EQ(DosGetc(stream), 'c');
  EXPECT_TRUE(DosClose(stream));
}

TEST_F(DosStreamTest, OpenFailuresTellWhy) {
  WriteBytes("plain.txt", "x");
  ASSERT_EQ(mkfifo(Path("fifo.ppr").c_str(), 0600), 0);
  fs::create_symlink(Path("plain.txt"), Path("link.cfg"));
  fs::create_symlink(Path("nowhere.txt"), Path("dangling.cfg"));
  struct Case {
    std::string name;
    const char* mode;
    int error;
  };
  // None of them waits: a FIFO without a writer is refused at once.
  const Case cases[] = {
      {Path("fifo.ppr"), "r", EINVAL},     {Path("fifo.ppr"), "r+", EINVAL},
      {"/dev/zero", "r", EINVAL},          {Path("link.cfg"), "r+", ELOOP},
      {Path("dangling.cfg"), "r+", ELOOP}, {Path("missing.cfg"), "r", ENOENT},
      {Path("missing.cfg"), "r+", ENOENT}, {folder_.string(), "r", EISDIR},
      {folder_.string(), "r+", EISDIR},    {Path("plain.txt") + "/BOOT.cfg", "w+", ENOTDIR},
      {Path("plain.txt"), "a", EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(DosOpen(c.name.c_str(), c.mode), nullptr) << c.name << " " << c.mode;
    EXPECT_EQ(errno, c.error) << c.name << " " << c.mode;
  }
  EXPECT_FALSE(fs::exists(Path("missing.cfg")));
  EXPECT_FALSE(fs::exists(Path("nowhere.txt")));
  EXPECT_EQ(DosCloseAll(), 0);
  // Reading through a link is as reading the file.
  DosStream* linked = DosOpen(Path("link.cfg").c_str(), "r");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(DosGetc(linked), 'x');
  EXPECT_EQ(DosCloseAll(), 1);
  EXPECT_EQ(ReadBytes("plain.txt"), "x");
}

// White space before a token is read however long it is; a token itself only so far: an
// endless token ends the reading, and is told apart from the end of the data.
TEST_F(DosStreamTest, TokenReadBoundsTheTokenNotTheWhiteSpaceBeforeIt) {
  const struct {
    const char* name;
    std::string bytes;
    TokenRead read;
    const char* token;
  } cases[] = {
      {"endless token", std::string(1 << 20, 'A') + " 12", TokenRead::kTooLong, "AA"},
      {"long white space", std::string(1 << 20, ' ') + "12", TokenRead::kToken, "12"},
      {"blank lines", "  \r\n" + std::string(5000, ' ') + "05 03", TokenRead::kToken, "05"},
      {"nothing but white space", std::string(1 << 20, ' '), TokenRead::kEnd, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes("huge.cfg", c.bytes);
    DosStream* stream = DosOpen(Path("huge.cfg").c_str(), "r");
    ASSERT_NE(stream, nullptr);
    char token[3] = {};
    EXPECT_EQ(DosReadToken(stream, token, sizeof token), c.read);
    EXPECT_STREQ(token, c.token);
    if (c.read == TokenRead::kTooLong) {
      // Nothing after it is read: the data counts as ended.
      EXPECT_EQ(DosReadToken(stream, token, sizeof token), TokenRead::kEnd);
      EXPECT_EQ(DosGetc(stream), kEndOfFile);
    }
    DosClose(stream);
  }
}

TEST_F(DosStreamTest, ReadOnlyStreamRefusesWrites) {
  WriteBytes("r.txt", "abc");
  DosStream* stream = DosOpen(Path("r.txt").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(DosPutc(stream, 'x'));
  EXPECT_FALSE(DosWrite(stream, "yz", 2));
  EXPECT_EQ(ReadAll(stream), "abc");
  DosClose(stream);
  EXPECT_EQ(ReadBytes("r.txt"), "abc");
}

TEST_F(DosStreamTest, CloseAllClosesEveryStreamAndWritesWhatWasBuffered) {
  WriteBytes("a.txt", "");
  DosStream* first = DosOpen(Path("a.txt").c_str(), "r+");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(DosWrite(first, "one\n", 4));
  int opened = 1;
  while (DosOpen(Path("a.txt").c_str(), "r") != nullptr) ++opened;
  EXPECT_EQ(errno, EMFILE);  // the table is full
  EXPECT_GE(opened, 2);
  EXPECT_EQ(DosCloseAll(), opened);
  EXPECT_EQ(ReadBytes("a.txt"), "one\r\n");
  EXPECT_EQ(DosCloseAll(), 0);
  // Every slot is free again.
  for (int i = 0; i < opened; ++i) EXPECT_NE(DosOpen(Path("a.txt").c_str(), "r"), nullptr);
  EXPECT_EQ(DosCloseAll(), opened);
}

// A file-size limit makes the write stop part-way, as a disk that fills up does.
TEST_F(DosStreamTest, FailedFlushLeavesTheFileAsItWas) {
  const std::string old_content = "5 3 0 0 0 0\r\n";
  WriteBytes("setup.cfg", old_content);
  DosStream* stream = DosOpen(Path("setup.cfg").c_str(), "r+");
  ASSERT_NE(stream, nullptr);

  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 16;
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  EXPECT_TRUE(DosRewind(stream));
  EXPECT_TRUE(DosWrite(stream, "05 03 00 00 00 0\n", 17));
  EXPECT_TRUE(DosPutc(stream, kCtrlZ));
  const bool flushed = DosFlush(stream);
  const int error = errno;

  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(flushed);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(ReadBytes("setup.cfg"), old_content);
  EXPECT_FALSE(DosClose(stream));
  EXPECT_EQ(ReadBytes("setup.cfg"), old_content);
}

}  // namespace
}  // namespace pc
