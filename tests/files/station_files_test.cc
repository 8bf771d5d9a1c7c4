// The real program and the files a station gives it, as a careless operator or a hostile
// neighbour would: command lines whose trace or log names an input, a log cut short by a full
// disk or a file size limit, a FIFO for a log, signals that would kill the process, a standard
// error that nobody reads, a bounded trace, and file names that are not UTF-8. Each run has a
// bound of its own and is killed when it does not end within it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/default_setup.h"
#include "support/detached_run.h"
#include "support/folder_test.h"
#include "support/pty_screen.h"
#include "support/sim_process.h"
#include "support/srecord_image.h"

namespace {

using srecord_image::FourByteImage;

// The bound of one run, unless a test says otherwise; a run that hangs fails in it with what
// it had told by then.
constexpr int kRunBound = 30000;

class StationFilesTest : public support::FolderTest {
 protected:
  StationFilesTest() : FolderTest("flashtx_files") {}

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  // flashtx in the folder, in a session of its own, standard input /dev/null.
  std::unique_ptr<support::DetachedRun> Start(const std::vector<std::string>& arguments,
                                              support::DetachedOptions how = {}) const {
    std::vector<std::string> words = {FLASHTX_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    if (how.input_path.empty()) how.input_path = "/dev/null";
    return std::make_unique<support::DetachedRun>(words, folder_.string(), how);
  }

  support::DetachedEnding Run(const std::vector<std::string>& arguments,
                              const support::DetachedOptions& how = {}) const {
    return Start(arguments, how)->Finish(kRunBound);
  }

  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static nlohmann::json Parse(const std::string& line) {
    return nlohmann::json::parse(line, nullptr, false);
  }
};

// What a pseudo-terminal's settings are, as `stty -a` would show them.
std::string Settings(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  const bool read = fd >= 0 && tcgetattr(fd, &t) == 0;
  if (fd >= 0) close(fd);
  if (!read) return "unreadable";
  std::ostringstream out;
  out << "speed " << cfgetospeed(&t) << " iflag " << t.c_iflag << " oflag " << t.c_oflag
      << " cflag " << t.c_cflag << " lflag " << t.c_lflag << " min "
      << static_cast<int>(t.c_cc[VMIN]) << " time " << static_cast<int>(t.c_cc[VTIME]);
  return out.str();
}

TEST_F(StationFilesTest, AMistypedCommandLineLeavesTheImageAndItsSetupFileAsTheyWere) {
  const std::string image = FourByteImage(4);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* told;  // part of standard error
  } cases[] = {
      // The image became the trace's or the log's value: no image, and nothing opened.
      {"TraceTookTheImage",
       {"--batch", "--com1", "sim", "--trace", "BOOT.PPR"},
       5,
       "(no image): WRONG EXTENSION"},
      {"LogTookTheImage",
       {"--batch", "--com1", "sim", "--log", "BOOT.PPR"},
       5,
       "(no image): WRONG EXTENSION"},
      {"WrongExtension",
       {"--batch", "--com1", "sim", "--trace", "BOOT.PPR", "BOOT.TXT"},
       5,
       "BOOT.TXT: WRONG EXTENSION"},
      // A trace or a log that is an input: refused, naming both.
      {"TraceIsTheImage",
       {"--batch", "--com1", "sim", "--trace", "BOOT.PPR", "BOOT.PPR"},
       64,
       "flashtx: trace BOOT.PPR is the image BOOT.PPR"},
      {"TraceIsTheImageByALink",
       {"--batch", "--com1", "sim", "--trace", "link", "BOOT.PPR"},
       64,
       "flashtx: trace link is the image BOOT.PPR"},
      {"TraceIsTheSetupFile",
       {"--batch", "--com1", "sim", "--trace", "./BOOT.cfg", "BOOT.PPR"},
       64,
       "flashtx: trace ./BOOT.cfg is the setup file BOOT.cfg of the image BOOT.PPR"},
      {"LogIsTheSetupFileInAnyCase",
       {"--batch", "--com1", "sim", "--log", "BOOT.CFG", "BOOT.PPR"},
       64,
       "flashtx: log BOOT.CFG is the setup file BOOT.cfg of the image BOOT.PPR"},
      {"LogIsTheImageInAnotherSpelling",
       {"--batch", "--com1", "sim", "--log", "sub/../BOOT.PPR", "BOOT.PPR"},
       64,
       "is the image BOOT.PPR"},
      // The setup file that --create-setup is about to make.
      {"TraceIsTheSetupFileToBe",
       {"--batch", "--create-setup", "--com1", "sim", "--trace", "NEW.cfg", "NEW.PPR"},
       64,
       "flashtx: trace NEW.cfg is the setup file NEW.cfg of the image NEW.PPR"},
      // A usage error found in a device's options comes before the files too.
      {"BadSimulatorOptions",
       {"--batch", "--com1", "sim:bogus=1", "--trace", "BOOT.PPR", "B.PPR"},
       64,
       "unknown simulator option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "sub");
    WriteFile("BOOT.PPR", image);
    WriteFile("BOOT.cfg", support::kDefaultSetupFile);
    WriteFile("NEW.PPR", image);
    std::filesystem::create_symlink("BOOT.PPR", folder_ / "link");
    const support::DetachedEnding ending = Run(c.arguments);
    EXPECT_EQ(ending.status, c.status) << ending.err;
    EXPECT_TRUE(ending.ErrHas(c.told)) << ending.err;
    EXPECT_EQ(ReadFile("BOOT.PPR"), image);
    EXPECT_EQ(ReadFile("BOOT.cfg"), support::kDefaultSetupFile);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "NEW.cfg"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "BOOT.CFG"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "B.PPR"));
  }
}

// A log that a full disk or a file size limit left ending inside a line: the run that could
// not finish its line says so, and the next run starts its own on a line of its own.
TEST_F(StationFilesTest, ALogCutInsideALineCostsOnlyThatLine) {
  WriteFile("BOOT.PPR", FourByteImage(2));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  WriteFile("runs.jsonl", "");
  // Room for some 300 bytes of the first line: its write stops part-way, the rest fails.
  const support::DetachedEnding cut =
      Run({"--batch", "--log", "runs.jsonl", "--com1", "sim", "BOOT.PPR"},
          support::DetachedOptions{.file_size_limit = 300});
  EXPECT_EQ(cut.status, 74) << cut.err;
  // The outcome line, the last, names the failure that set the status.
  EXPECT_NE(cut.err.substr(cut.err.rfind("flashtx: BOOT.PPR: "))
                .find("; log runs.jsonl: File too large (300 of "),
            std::string::npos)
      << cut.err;
  EXPECT_EQ(ReadFile("runs.jsonl").size(), 300u);

  const support::DetachedEnding next =
      Run({"--batch", "--log", "runs.jsonl", "--com1", "sim", "BOOT.PPR"});
  EXPECT_EQ(next.status, 0) << next.err;
  const std::vector<std::string> lines = Lines("runs.jsonl");
  ASSERT_EQ(lines.size(), 2u) << ReadFile("runs.jsonl");
  EXPECT_EQ(lines[0].size(), 300u);
  EXPECT_FALSE(Parse(lines[0]).is_object());
  const nlohmann::json run = Parse(lines[1]);
  ASSERT_TRUE(run.is_object()) << lines[1];
  EXPECT_EQ(run["exit_status"], 0);
  EXPECT_EQ(ReadFile("runs.jsonl").back(), '\n');
}

// A FIFO whose reader is slow for a while: the line waits for room and arrives whole.
TEST_F(StationFilesTest, AFifoLogThatIsFullForAWhileGetsItsLineWhole) {
  WriteFile("BOOT.PPR", FourByteImage(2));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  ASSERT_EQ(mkfifo(Path("runs.fifo").c_str(), 0600), 0);
  const int reader = open(Path("runs.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int filler = open(Path("runs.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '.');
  std::size_t filled = 0;
  while (write(filler, block.data(), block.size()) > 0) filled += block.size();
  close(filler);

  const auto child = Start({"--batch", "--log", "runs.fifo", "--com1", "sim", "BOOT.PPR"});
  // The log line is written before the outcome line, which then comes last: the run waits
  // for room in the FIFO once the transfer's box has passed.
  ASSERT_TRUE(child->ReadErrUntil("flashtx: box: FILE TRANSFER COMPLETE", kRunBound))
      << child->err_so_far();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string taken;
  char chunk[65536];
  for (int tries = 0; tries < 500 && taken.find('\n') == std::string::npos; ++tries) {
    const ssize_t n = read(reader, chunk, sizeof chunk);
    if (n > 0) {
      taken.append(chunk, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const support::DetachedEnding ending = child->Finish(kRunBound);
  close(reader);
  EXPECT_EQ(ending.status, 0) << ending.err;
  ASSERT_GE(taken.size(), filled);
  const std::string line = taken.substr(filled);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_TRUE(Parse(line).is_object()) << line;
}

// Signals whose default action ends the process, and a file size limit under a trace: the
// port is given back as it was found, the run ends with its outcome line and its log line.
TEST_F(StationFilesTest, SignalsAndLimitsThatWouldKillTheProcessGiveThePortBack) {
  WriteFile("BOOT.PPR", FourByteImage(120));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const struct {
    const char* name;
    int signal;
    rlim_t file_size_limit;
  } cases[] = {
      {"SIGUSR1", SIGUSR1, RLIM_INFINITY},
      {"SIGUSR2", SIGUSR2, RLIM_INFINITY},
      {"SIGALRM", SIGALRM, RLIM_INFINITY},
      {"SIGPROF", SIGPROF, RLIM_INFINITY},
      {"SIGRTMIN", SIGRTMIN, RLIM_INFINITY},
      // ulimit -f 4 with a trace: the trace cannot grow, the run goes on.
      {"UlimitF4", 0, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_ / "runs.jsonl");
    std::filesystem::remove(folder_ / "wire.trace");
    support::SimProcess sim({"--erase=off", "--latency=5ms"});
    ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
    const std::string before = Settings(sim.path());
    const auto child = Start({"--batch", "--log", "runs.jsonl", "--trace", "wire.trace", "--com1",
                              sim.path(), "BOOT.PPR"},
                             support::DetachedOptions{.file_size_limit = c.file_size_limit});
    ASSERT_TRUE(child->ReadErrUntil("flashtx: progress: line 13 of", kRunBound))
        << child->err_so_far();
    if (c.signal != 0) kill(child->pid(), c.signal);
    const support::DetachedEnding ending = child->Finish(kRunBound);
    EXPECT_EQ(Settings(sim.path()), before) << "the port as the run left it";
    std::vector<std::string> log = Lines("runs.jsonl");
    ASSERT_EQ(log.size(), 1u) << ending.err;
    const nlohmann::json run = Parse(log[0]);
    if (c.signal != 0) {
      EXPECT_EQ(ending.status, 128 + c.signal) << ending.err;
      EXPECT_TRUE(ending.ErrHas("flashtx: BOOT.PPR: ended by signal " + std::to_string(c.signal)))
          << ending.err;
      EXPECT_EQ(run["exit_status"], 128 + c.signal);
    } else {
      EXPECT_EQ(ending.status, 74) << ending.err;
      EXPECT_TRUE(ending.ErrHas("FILE TRANSFER COMPLETE, 121 lines")) << ending.err;
      EXPECT_TRUE(ending.ErrHas("; trace wire.trace: File too large")) << ending.err;
      EXPECT_EQ(run["trace_error"], "File too large");
      EXPECT_LE(std::filesystem::file_size(folder_ / "wire.trace"), 4096u);
    }
  }
}

// In a terminal: the terminal's modes and screen come back after each such signal too.
TEST_F(StationFilesTest, SignalsThatWouldKillTheProcessGiveTheTerminalBack) {
  WriteFile("BOOT.PPR", FourByteImage(4));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  for (const char* name : {"USR1", "USR2", "ALRM", "VTALRM", "PROF"}) {
    SCOPED_TRACE(name);
    pty_screen::Script script;
    script.Wait("SENDING A RESET TO THE DEVICE").Modes("running").Signal(name).WaitExit();
    const pty_screen::Result result = script.Run(
        {FLASHTX_BINARY, "--com1", "sim:silent-resets=all", "BOOT.PPR"}, folder_.string());
    ASSERT_TRUE(result.ok) << result.Describe();
    ASSERT_TRUE(result.exit_code.has_value()) << result.Describe();
    EXPECT_GT(*result.exit_code, 128) << result.Describe();
    EXPECT_FALSE(result.modes.at("running").echo);
    ASSERT_TRUE(result.final_modes.has_value());
    EXPECT_TRUE(result.final_modes->echo);
    EXPECT_TRUE(result.final_modes->icanon);
    EXPECT_TRUE(result.final_screen.Blank()) << result.Describe();
    EXPECT_NE(result.standard_error.find("flashtx: BOOT.PPR: ended by signal "), std::string::npos)
        << result.standard_error;
  }
}

// Nobody reads standard error and its pipe is full: the run blocks in its first event line,
// and one SIGTERM ends it with its status and its log line.
TEST_F(StationFilesTest, OneSignalEndsARunWhoseStandardErrorNobodyReads) {
  WriteFile("BOOT.PPR", FourByteImage(4));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string block(4096, '.');
  while (write(err[1], block.data(), block.size()) > 0) {
  }
  fcntl(err[1], F_SETFL, 0);
  const auto child = Start({"--batch", "--log", "runs.jsonl", "--com1", "sim", "BOOT.PPR"},
                           support::DetachedOptions{.standard_error = err[1]});
  // Until it waits in its write to the full pipe (at most 5 s): the kernel's pipe_write, or
  // anon_pipe_write on newer kernels.
  const std::string wchan = "/proc/" + std::to_string(child->pid()) + "/wchan";
  for (int tries = 0; tries < 250; ++tries) {
    std::ifstream in(wchan);
    std::string where;
    in >> where;
    if (where.find("pipe_write") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(child->pid(), SIGTERM);
  const support::DetachedEnding ending = child->Finish(5000);
  close(err[0]);
  close(err[1]);
  EXPECT_EQ(ending.status, 128 + SIGTERM) << "one SIGTERM, and 5 s to end";
  const std::vector<std::string> log = Lines("runs.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(Parse(log[0])["exit_status"], 128 + SIGTERM);
}

TEST_F(StationFilesTest, TheTraceStopsAtItsBoundWithANoteOfTheCut) {
  WriteFile("BOOT.PPR", FourByteImage(60));
  WriteFile("BOOT.cfg", support::kDefaultSetupFile);
  const support::DetachedEnding ending = Run({"--batch", "--trace", "wire.trace", "--trace-max",
                                              "4k", "--com1", "sim:erase=off", "BOOT.PPR"});
  EXPECT_EQ(ending.status, 0) << ending.err;
  const std::string trace = ReadFile("wire.trace");
  EXPECT_LE(trace.size(), 4096u);
  EXPECT_GT(trace.size(), 3000u);
  const std::vector<std::string> lines = Lines("wire.trace");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" COM1 trace cut: the next line would take the trace past 4096 "
                              "bytes (--trace-max); nothing after this line is recorded"),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(trace.back(), '\n');

  const support::DetachedEnding bad =
      Run({"--batch", "--trace", "wire.trace", "--trace-max", "1k", "BOOT.PPR"});
  EXPECT_EQ(bad.status, 64);
  EXPECT_TRUE(bad.ErrHas("option --trace-max takes a size from 4k")) << bad.err;
}

// Names that are not UTF-8 are logged so that each can be told from the others and read back;
// UTF-8 names as they are; a bidirectional control never reaches the outcome line raw.
TEST_F(StationFilesTest, NamesThatAreNotUtf8AreLoggedLosslessly) {
  const struct {
    std::string image;
    std::string logged;
    bool escaped;
  } cases[] = {
      {"\xff.PPR", "\\xFF.PPR", true},
      {"\xe0\x80\xaf.PPR", "\\xE0\\x80\\xAF.PPR", true},
      {"a\\\xfe.PPR", "a\\\\\\xFE.PPR", true},
      {"Gr\xc3\xbc\xc3\x9f"
       "e\\.PPR",
       "Gr\xc3\xbc\xc3\x9f"
       "e\\.PPR",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    std::filesystem::remove(folder_ / "runs.jsonl");
    WriteFile(c.image, FourByteImage(2));
    WriteFile(c.image.substr(0, c.image.size() - 3) + "cfg", support::kDefaultSetupFile);
    const support::DetachedEnding ending =
        Run({"--batch", "--log", "runs.jsonl", "--com1", "sim:erase=off", c.image});
    EXPECT_EQ(ending.status, 0) << ending.err;
    const std::vector<std::string> log = Lines("runs.jsonl");
    ASSERT_EQ(log.size(), 1u);
    const nlohmann::json run = Parse(log[0]);
    ASSERT_TRUE(run.is_object()) << log[0];
    EXPECT_EQ(run["image"]["path"], c.logged);
    EXPECT_EQ(run["image"].contains("path_escaped"), c.escaped);
    EXPECT_EQ(run["setup"]["file"], c.logged.substr(0, c.logged.size() - 3) + "cfg");
  }

  const std::string reordering = "BOOT\xe2\x80\xaeRPP.exe.PPR";
  WriteFile(reordering, FourByteImage(2));
  WriteFile(reordering.substr(0, reordering.size() - 3) + "cfg", support::kDefaultSetupFile);
  const support::DetachedEnding ending = Run({"--batch", "--com1", "sim:erase=off", reordering});
  EXPECT_EQ(ending.status, 0) << ending.err;
  EXPECT_EQ(ending.err.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(ending.LastErrLine().rfind(
                "flashtx: BOOT\\xE2\\x80\\xAERPP.exe.PPR: FILE TRANSFER COMPLETE", 0),
            0u)
      << ending.LastErrLine();
}

}  // namespace
