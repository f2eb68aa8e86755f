// corvanix boot --gdb with Debian's GDB in batch mode: a PEI module, then a DXE driver, each phase
// a session of its own. GDB finds the modules and their symbols from the stub's library list.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliRun.h"

namespace {

// A port on 127.0.0.1 that nothing listens on now (the kernel picks it). Another process may
// take it before the boot does; the boot then says it cannot listen and the test picks again.
unsigned FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  close(s);
  return ok ? ntohs(a.sin_port) : 0;
}

// No step of the test waits longer than this: a stub that stops answering fails the test with
// what was seen so far instead of hanging it.
constexpr int kWaitSeconds = 240;

// A program the test started (the boot, or GDB), what it prints on a pipe. One still running when
// the test ends is killed.
struct Process {
  pid_t pid = -1;
  int out = -1;
  unsigned port = 0;  // the boot's GDB port
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
  // Waits for the end, killing it after kWaitSeconds; its wait status, or -1 when killed.
  int Wait() {
    for (int i = 0; i < kWaitSeconds * 10; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      usleep(100 * 1000);
    }
    return -1;
  }
};

// Runs `args` with standard error (and standard output when `both`) on the pipe `out`; standard
// output otherwise dropped.
void Spawn(Process& process, const std::vector<std::string>& args, bool both) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    if (both) {
      dup2(fds[1], 1);
    } else {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    close(fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  process.pid = pid;
  process.out = fds[0];
}

using Boot = Process;

void Start(Boot& boot, unsigned port, const std::vector<std::string>& settings) {
  std::vector<std::string> args = {std::string(CORVANIX_BUILD_DIR) + "/bin/corvanix", "boot", "--gdb",
                                   std::to_string(port), "--gdb-wait"};
  args.insert(args.end(), settings.begin(), settings.end());
  Spawn(boot, args, false);
  boot.port = port;
}

// Reads the boot's standard error up to a line holding `marker`; false at its end without one,
// or when kWaitSeconds pass without it.
bool ReadUntil(int fd, const std::string& marker, std::string& seen) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitSeconds * 1000) != 1) {
      seen += "\n[no line with \"" + marker + "\" in " + std::to_string(kWaitSeconds) + " s]";
      return false;
    }
    char c;
    if (read(fd, &c, 1) != 1) return false;
    seen.push_back(c);
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.find(marker) != std::string::npos) return true;
    line.clear();
  }
}

// A boot waiting for GDB before its first PEI module, on a free port.
bool StartWaiting(Boot& boot, std::string& err, const std::vector<std::string>& settings = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const unsigned port = FreePort();
    if (port == 0) continue;
    Start(boot, port, settings);
    if (boot.pid <= 0) return false;
    err.clear();
    if (ReadUntil(boot.out, "PEI phase: waiting for GDB on 127.0.0.1:" + std::to_string(port), err))
      return true;
    if (err.find("cannot listen") == std::string::npos) return false;
    boot.Wait();
    close(boot.out);
    boot.out = -1;
  }
  return false;
}

// GDB in batch mode, bounded: its replies may take at most 30 s each, the whole session
// kWaitSeconds (then it is killed).
CliRun Gdb(unsigned port, const std::vector<std::string>& commands) {
  std::string cmd =
      "timeout -k 10 " + std::to_string(kWaitSeconds) +
      " gdb -batch -nx -ex 'set pagination off' -ex 'set breakpoint pending on'"
      " -ex 'set remotetimeout 30' -ex 'set tcp connect-timeout 30' -ex 'target remote 127.0.0.1:" +
      std::to_string(port) + "'";
  for (const std::string& c : commands) cmd += " -ex '" + c + "'";
  return Shell(cmd + " </dev/null");
}

TEST(GdbCli, BreaksStepsPrintsAndBacktracesInAPeiModuleAndADxeDriver) {
  Boot boot;
  std::string err;
  ASSERT_TRUE(StartWaiting(boot, err)) << err;
  const unsigned port = boot.port;

  // EcInitPei's entry, then the mailbox: its first request reads EC register 0xCB (203) through
  // EC_REGISTER_PPI, whose code is SioEcPei's.
  CliRun pei = Gdb(port, {"break EcInitPei.cpp:ModuleEntry", "continue", "next", "break EcReadRegister",
                          "continue", "print Register", "bt", "step", "bt 1", "delete", "continue"});
  EXPECT_NE(pei.out.find("Breakpoint 1, ModuleEntry ("), std::string::npos) << pei.out;
  EXPECT_NE(pei.out.find("Pei/EcInitPei/EcInitPei.cpp:"), std::string::npos) << pei.out;
  EXPECT_NE(pei.out.find("Breakpoint 2, EcReadRegister (Register=203"), std::string::npos) << pei.out;
  EXPECT_NE(pei.out.find("$1 = 203\n"), std::string::npos) << pei.out;
  EXPECT_NE(pei.out.find("#0  EcReadRegister (Register=203"), std::string::npos) << pei.out;
  const size_t caller = pei.out.find("\n#1  ");
  ASSERT_NE(caller, std::string::npos) << pei.out;
  EXPECT_NE(pei.out.substr(caller, pei.out.find('\n', caller + 1) - caller).find("SioEcPei.cpp:"),
            std::string::npos)
      << pei.out;
  EXPECT_NE(pei.out.find("#0  EcDrain ()"), std::string::npos) << "step into the drain of the mailbox\n"
                                                               << pei.out;
  EXPECT_NE(pei.out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << pei.out;

  // The DXE phase is a new session, x86-64.
  ASSERT_TRUE(ReadUntil(boot.out, "DXE phase: waiting for GDB on 127.0.0.1:" + std::to_string(port), err))
      << err;
  CliRun dxe = Gdb(port, {"break EcReadyToBootDxe.cpp:ModuleEntry", "continue", "step", "step", "bt",
                          "print SystemTable", "show architecture", "delete", "continue"});
  EXPECT_NE(dxe.out.find("Breakpoint 1, ModuleEntry (ImageHandle="), std::string::npos) << dxe.out;
  EXPECT_NE(dxe.out.find("#0  DxeLibInit (ImageHandle="), std::string::npos) << dxe.out;
  EXPECT_NE(dxe.out.find("in ModuleEntry (ImageHandle="), std::string::npos) << dxe.out;
  EXPECT_NE(dxe.out.find("Dxe/EcReadyToBootDxe/EcReadyToBootDxe.cpp:"), std::string::npos) << dxe.out;
  EXPECT_NE(dxe.out.find("(EFI_SYSTEM_TABLE *) 0x"), std::string::npos) << dxe.out;
  EXPECT_NE(dxe.out.find("i386:x86-64"), std::string::npos) << dxe.out;
  EXPECT_NE(dxe.out.find("[Inferior 1 (Remote target) exited normally]"), std::string::npos) << dxe.out;

  // The boot went on to its end as without a debugger.
  const int status = boot.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Ctrl-C in GDB stops a boot that runs: here EcInitPei's first mailbox request to an EC that never
// answers, the watchdog set far away; GDB shows where the poll is and kills the session. GDB waits
// for the stop as long as it waits for any reply (remotetimeout, 2 s unless set).
TEST(GdbCli, CtrlCStopsARunningBoot) {
  Boot boot;
  std::string err;
  ASSERT_TRUE(StartWaiting(boot, err,
                           {"--set", "ec.status=stuck:0x00", "--set", "watchdog.accesses=4000000000", "--set",
                            "watchdog.time_us=4000000000"}))
      << err;
  Process gdb;
  Spawn(gdb,
        {"gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex",
         "target remote 127.0.0.1:" + std::to_string(boot.port), "-ex", "continue", "-ex", "bt 3", "-ex",
         "kill"},
        true);
  ASSERT_GT(gdb.pid, 0);
  std::string out;
  // GDB tells where the boot waits (no symbols there yet); then it continues, is told of the
  // modules, loads their side files and continues again, and the boot polls the EC.
  ASSERT_TRUE(ReadUntil(gdb.out, " in ?? ()", out)) << out;
  usleep(2000 * 1000);
  kill(gdb.pid, SIGINT);
  ReadUntil(gdb.out, "[Inferior 1 (Remote target) killed]", out);
  EXPECT_NE(out.find("Program received signal SIGINT"), std::string::npos) << out;
  EXPECT_NE(out.find("EcMailbox.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\n#1  "), std::string::npos) << out;
  EXPECT_EQ(out.find("not responding"), std::string::npos) << out;
  const int status = gdb.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
}

// The stub listens on the loopback interface only, serves the image engine, and is refused with
// a reason otherwise.
TEST(GdbCli, BadUsesAreRefused) {
  const struct {
    const char* args;
    const char* message;
  } kCases[] = {
      {"--gdb 0", "the port is 1 to 65535"},
      {"--gdb 70000", "more than the 65535 allowed"},
      {"--gdb 1234 --engine native", "it needs --engine image"},
      {"--gdb 1234 --repeat 2", "one boot at a time"},
      {"--gdb-wait", "give the port with --gdb PORT"},
  };
  for (const auto& c : kCases) {
    CliRun r = Corvanix(std::string("boot ") + c.args);
    EXPECT_EQ(r.exit, 2) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
  }
}

}  // namespace
