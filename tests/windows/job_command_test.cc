// The power-cycle command's job: its status when it ends by itself, and the end of everything
// it started, however deep, when the run ends first.
#include "windows/job_command.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

TEST(WindowsJobCommand, ACommandThatEndsByItselfTellsItsStatus) {
  windows::JobCommand command("exit 3");
  std::string error;
  ASSERT_TRUE(command.Start(nullptr, error)) << error;
  EXPECT_TRUE(command.End(10000));
  EXPECT_TRUE(command.Finished());
  EXPECT_EQ(command.ExitCode(), 3u);
  EXPECT_EQ(command.ProcessesLeft(), 0u);
}

TEST(WindowsJobCommand, EndEndsWhatTheCommandStartedDownToTheLastProcess) {
  // A shell that starts a shell that waits: three processes deep, the last not the command's
  // own child.
  windows::JobCommand command("cmd.exe /d /c \"cmd.exe /d /c ping -n 60 127.0.0.1\"");
  std::string error;
  ASSERT_TRUE(command.Start(nullptr, error)) << error;
  for (int i = 0; i < 200 && command.ProcessesLeft() < 3; ++i) Sleep(10);
  EXPECT_GE(command.ProcessesLeft(), 3u);
  EXPECT_FALSE(command.Finished());
  const ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(command.End(100));
  EXPECT_LT(GetTickCount64() - start, 5000u);
  EXPECT_EQ(command.ProcessesLeft(), 0u);
  EXPECT_TRUE(command.Finished());
}

TEST(WindowsJobCommand, ItsOutputGoesWhereItIsSent) {
  wchar_t folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  const std::wstring path = std::wstring(folder) + L"flashtx_job_output.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    windows::JobCommand command("echo relay off");
    std::string error;
    ASSERT_TRUE(command.Start(file, error)) << error;
    EXPECT_TRUE(command.End(10000));
    EXPECT_EQ(command.ExitCode(), 0u);
  }
  CloseHandle(file);
  char text[64] = {};
  DWORD got = 0;
  HANDLE back = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ReadFile(back, text, sizeof text - 1, &got, nullptr);
  CloseHandle(back);
  DeleteFileW(path.c_str());
  EXPECT_EQ(std::string(text, got).rfind("relay off", 0), 0u) << text;
}

}  // namespace
