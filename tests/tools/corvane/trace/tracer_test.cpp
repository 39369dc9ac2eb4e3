// The tracer on programs built here: which calls record which paths (every
// way of naming one: relative after chdir, directory descriptors, openat2,
// a thread, fork, vfork and exec, execveat of a descriptor), with the seccomp
// filter and stopping at every call alike; failed calls record nothing; the
// run cannot hang (timeout, stdin on /dev/null) and its end is reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tools/corvane/test_util.h"
#include "tools/corvane/trace/internal/tracer.h"

namespace {

using corvane::TRACE_EXEC;
using corvane::TRACE_LINK;
using corvane::TRACE_LIST;
using corvane::TRACE_LOOKUP;
using corvane::TRACE_READ;
using corvane::TRACE_WRITE;

const char PROGRAM[] = R"(#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
static void *in_thread(void *arg) { close(open("thread", O_RDONLY)); return arg; }
int main(int argc, char **argv) {
  if (argc < 2 || chdir(argv[1]) != 0) return 99;
  close(open("a", O_RDONLY));
  close(open("sub/../a2", O_RDONLY));
  int dfd = open("sub", O_RDONLY | O_DIRECTORY);
  close(openat(dfd, "b", O_RDONLY));
  struct open_how how = {.flags = O_RDONLY};
  close(syscall(SYS_openat2, dfd, "c", &how, sizeof how));
  struct stat st;
  fstat(dfd, &st);
  close(creat("made", 0644));
  close(open("w", O_WRONLY | O_CREAT, 0644));
  if (open("missing", O_RDONLY) >= 0 || stat("missing-too", &st) == 0) return 98;
  stat("s", &st);
  access("acc", R_OK);
  char buf[64];
  if (readlink("lnk", buf, sizeof buf) <= 0 || readlink("a", buf, sizeof buf) >= 0) return 97;
  DIR *d = opendir("list");
  while (readdir(d) != NULL) {}
  closedir(d);
  pthread_t t;
  pthread_create(&t, NULL, in_thread, NULL);
  pthread_join(t, NULL);
  pid_t p = fork();
  if (p == 0) { close(open("forked", O_RDONLY)); _exit(0); }
  waitpid(p, NULL, 0);
  p = vfork();
  if (p == 0) { execl("./helper", "helper", (char *)NULL); _exit(96); }
  waitpid(p, NULL, 0);
  p = fork();
  if (p == 0) {
    int fd = open("helper2", O_RDONLY);
    char *args[] = {"helper2", NULL};
    syscall(SYS_execveat, fd, "", args, environ, AT_EMPTY_PATH);
    _exit(95);
  }
  waitpid(p, NULL, 0);
  return 3;
}
)";

// Run by the program: opens a file named relative to the directory it was
// started in.
const char HELPER[] =
    "#include <fcntl.h>\n#include <unistd.h>\n"
    "int main(void) { close(open(\"helped\", O_RDONLY)); return 0; }\n";

class Tracer : public ::testing::Test {
 protected:
  void SetUp() override {
    ptest::compile("gcc", PROGRAM, d_ / "prog", {"-pthread"});
    ptest::compile("gcc", HELPER, d_ / "helper", {});
    ASSERT_EQ(sh("cd " + quote(d_.path()) +
                 " && cp helper helper2 && mkdir sub list && touch a a2 sub/b sub/c s acc thread"
                 " forked helped list/x && ln -s a lnk")
                  .exit_status,
              0);
  }

  // The report's paths inside the fixture directory.
  std::map<std::string, uint8_t> inside(const corvane::trace_report &r) {
    std::map<std::string, uint8_t> out;
    const std::string top = d_.path() + "/";
    for (const auto &[p, bits] : r.paths)
      if (p.compare(0, top.size(), top) == 0) out[p.substr(top.size())] = bits;
    return out;
  }

  temp_dir d_;
};

TEST_F(Tracer, EveryWayOfNamingAPathWithAndWithoutTheFilter) {
  const std::map<std::string, uint8_t> want = {
      {"prog", TRACE_EXEC},
      {"a", TRACE_READ},
      {"a2", TRACE_READ},
      {"sub", TRACE_READ},  // a directory opened, not listed
      {"sub/b", TRACE_READ},
      {"sub/c", TRACE_READ},
      {"made", TRACE_WRITE},
      {"w", TRACE_WRITE},
      {"s", TRACE_LOOKUP},
      {"acc", TRACE_LOOKUP},
      {"lnk", TRACE_LINK},
      {"list", TRACE_READ | TRACE_LIST},
      {"thread", TRACE_READ},
      {"forked", TRACE_READ},
      {"helper", TRACE_EXEC},
      {"helped", TRACE_READ},
      {"helper2", TRACE_READ | TRACE_EXEC},
  };
  for (bool every_call : {false, true}) {
    SCOPED_TRACE(every_call ? "stopping at every call" : "with the seccomp filter");
    corvane::trace_request req;
    req.program = d_ / "prog";
    req.argv = {"prog", d_.path()};
    req.watch_every_call = every_call;
    corvane::trace_report rep;
    std::string err;
    ASSERT_TRUE(corvane::trace_program(req, &rep, &err)) << err;
    EXPECT_EQ(rep.exit_status, 3);
    EXPECT_EQ(rep.term_signal, 0);
    EXPECT_FALSE(rep.timed_out);
    EXPECT_EQ(rep.filtered, !every_call);
    EXPECT_GE(rep.processes, 5u);  // the program, its thread, three children
    EXPECT_EQ(inside(rep), want);
    // The loader's own opens are seen too: the C library.
    bool libc = false;
    for (const auto &[p, bits] : rep.paths)
      libc = libc || (p.find("/libc.so.6") != std::string::npos && (bits & TRACE_READ));
    EXPECT_TRUE(libc);
  }
}

TEST_F(Tracer, NoHangAndTheEndIsReported) {
  // A child left sleeping after the program ends is ended after it (see
  // WhatTheProgramLeftRunningIsEnded); a program that sleeps itself is
  // killed at the timeout.
  ptest::compile("gcc",
                 "#include <stdio.h>\n#include <unistd.h>\n"
                 "int main(int c, char **v) {\n"
                 "  pid_t p = fork();\n"
                 "  if (p == 0) { sleep(100); return 0; }\n"
                 "  FILE *f = fopen(v[1], \"w\"); fprintf(f, \"%d\", (int)p); fclose(f);\n"
                 "  return 4;\n}\n",
                 d_ / "leaver", {});
  // Reads its stdin to the end: /dev/null gives the end at once, where a
  // pipe nobody writes to would block it.
  ptest::compile("gcc",
                 "#include <unistd.h>\n"
                 "int main(void) { char b[64]; while (read(0, b, sizeof b) > 0) {} return 5; }\n",
                 d_ / "reader", {});
  ptest::compile("gcc", "#include <signal.h>\nint main(void) { raise(SIGABRT); return 0; }\n",
                 d_ / "aborter", {});
  struct row {
    const char *what;
    std::vector<std::string> argv;  // argv[0] is the program
    bool timed_out;
    int exit_status, term_signal;
  } rows[] = {
      {"a child left sleeping", {d_ / "leaver", d_ / "pid"}, false, 4, 0},
      {"a sleeping program", {"/bin/sleep", "100"}, true, 128 + SIGKILL, SIGKILL},
      {"stdin is /dev/null", {d_ / "reader"}, false, 5, 0},
      {"killed by a signal", {d_ / "aborter"}, false, 128 + SIGABRT, SIGABRT},
  };
  // The test's own stdin: a pipe that never gets data.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    corvane::trace_request req;
    req.program = r.argv[0];
    req.argv = r.argv;
    req.timeout_ms = r.timed_out ? 300 : 20000;
    corvane::trace_report rep;
    std::string err;
    ASSERT_TRUE(corvane::trace_program(req, &rep, &err)) << err;
    EXPECT_EQ(rep.timed_out, r.timed_out);
    EXPECT_EQ(rep.exit_status, r.exit_status);
    EXPECT_EQ(rep.term_signal, r.term_signal);
    // Not waited out: the sleepers would take 100 s.
    EXPECT_LT(rep.seconds, 100.0);
    EXPECT_EQ(rep.ended.size(), r.argv[0] == d_ / "leaver" ? 1u : 0u);
  }
  dup2(saved, 0);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  // The sleeping child is gone (or a zombie its new parent has yet to reap).
  std::string pid = ptest::read_file(d_ / "pid");
  ASSERT_FALSE(pid.empty());
  std::string stat = ptest::read_file("/proc/" + pid + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// The program starts three children and ends once they are ready: one
// that ends on SIGTERM after opening a file in its handler, one that
// ignores SIGTERM and is killed, and one in a session of its own (as a
// daemon makes one) that ends on SIGTERM. The run ends with the program,
// not at the timeout, and what the handler opened counts.
const char LEAVER[] = R"(#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static void on_term(int sig) { close(open("termed", O_RDONLY)); _exit(sig); }
int main(int argc, char **argv) {
  if (argc < 2 || chdir(argv[1]) != 0) return 99;
  int ready[2];
  if (pipe(ready) != 0) return 98;
  for (int i = 0; i < 3; ++i) {
    if (fork() != 0) continue;
    if (i == 0) signal(SIGTERM, on_term);
    if (i == 1) signal(SIGTERM, SIG_IGN);
    if (i == 2) setsid();
    FILE *f = fopen(i == 0 ? "pid0" : i == 1 ? "pid1" : "pid2", "w");
    fprintf(f, "%d", (int)getpid());
    fclose(f);
    write(ready[1], "x", 1);
    for (;;) pause();
  }
  char b;
  for (int i = 0; i < 3; ++i)
    if (read(ready[0], &b, 1) != 1) return 97;
  return 6;
}
)";

bool gone(const std::string &pid) {
  std::string stat = ptest::read_file("/proc/" + pid + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST_F(Tracer, WhatTheProgramLeftRunningIsEnded) {
  ptest::compile("gcc", LEAVER, d_ / "leaver", {});
  ASSERT_EQ(mkdir((d_ / "w").c_str(), 0755), 0);
  ptest::write_file(d_ / "w/termed", "");
  corvane::trace_request req;
  req.program = d_ / "leaver";
  req.argv = {"leaver", d_ / "w"};
  req.timeout_ms = 120000;  // never reached: the run ends with the program
  corvane::trace_report rep;
  std::string err;
  ASSERT_TRUE(corvane::trace_program(req, &rep, &err)) << err;
  EXPECT_FALSE(rep.timed_out);
  EXPECT_EQ(rep.exit_status, 6);
  ASSERT_EQ(rep.ended.size(), 3u);
  std::map<std::string, bool> killed;  // pid -> ended by SIGKILL
  for (const corvane::trace_ended &e : rep.ended) {
    killed[std::to_string(e.pid)] = e.killed;
    EXPECT_EQ(e.exe, d_ / "leaver");
  }
  const std::string pids[] = {ptest::read_file(d_ / "w/pid0"), ptest::read_file(d_ / "w/pid1"),
                              ptest::read_file(d_ / "w/pid2")};
  const bool want_killed[] = {false, true, false};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("child " + std::to_string(i));
    ASSERT_EQ(killed.count(pids[i]), 1u);
    EXPECT_EQ(killed[pids[i]], want_killed[i]);
    EXPECT_TRUE(gone(pids[i]));
  }
  EXPECT_EQ(rep.paths[d_ / "w/termed"], TRACE_READ);
}

// However the producer ends, even by SIGKILL in the middle of a traced run,
// no process of the run is left: neither the program nor a daemon it
// started in a session of its own.
TEST_F(Tracer, NoProcessOutlivesAProducerKilledDuringTheRun) {
  ptest::compile("gcc",
                 "#include <stdio.h>\n#include <unistd.h>\n"
                 "int main(void) {\n"
                 "  pid_t p = fork();\n"
                 "  if (p == 0) setsid();\n"
                 "  char name[32];\n"
                 "  snprintf(name, sizeof name, \"%s.tmp\", p == 0 ? \"daemon\" : \"program\");\n"
                 "  FILE *f = fopen(name, \"w\"); fprintf(f, \"%d\", (int)getpid()); fclose(f);\n"
                 "  rename(name, p == 0 ? \"daemon\" : \"program\");\n"
                 "  for (;;) pause();\n}\n",
                 d_ / "stayer", {});
  const std::string w = d_ / "w";
  ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
  process p = start({ptest::corvane(), "bundle", d_ / "stayer", "-o", d_ / "out", "--trace", ""},
                    {.env = {"TMPDIR=" + d_.path()}, .cwd = w, .timeout_ms = 120000});
  ASSERT_TRUE(when_dir_changes(
      w, [&] { return ptest::exists(w + "/daemon") && ptest::exists(w + "/program"); }, 60000));
  ASSERT_EQ(kill(p.pid, SIGKILL), 0);
  run_result r = p.finish();
  EXPECT_EQ(r.term_signal, SIGKILL);
  for (const char *who : {"program", "daemon"}) {
    SCOPED_TRACE(who);
    const std::string pid = ptest::read_file(w + "/" + who);
    ASSERT_FALSE(pid.empty());
    // SIGKILL is sent as the producer ends; its delivery takes a moment.
    EXPECT_TRUE(when_process_ends(static_cast<pid_t>(std::stoi(pid)), 20000));
  }
  EXPECT_FALSE(ptest::exists(d_ / "out"));
}

TEST_F(Tracer, AProgramThatCannotRunIsAnError) {
  corvane::trace_request req;
  req.program = d_ / "no-such-program";
  req.argv = {req.program};
  corvane::trace_report rep;
  std::string err;
  EXPECT_FALSE(corvane::trace_program(req, &rep, &err));
  EXPECT_EQ(err, "cannot run " + req.program + ": No such file or directory");
}

}  // namespace
