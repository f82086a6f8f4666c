/*
 * Shared helpers for the benches: choosing workloads from the environment, running external
 * programs with extra environment and captured output, seeded random files, and sampling resident
 * memory. Peer runs the peerctl script to start a peer in its constructor and to stop it in its
 * destructor. start_s3_peer adds credentials and a netrc file, which S3Peer::curl passes to every
 * curl request. DriveServer builds an S3 connection and a metadata store, runs the server loop on
 * its own thread, and waits for the server port so that a MessageClient made afterwards can reach
 * it. MessageClient numbers requests from 1 and matches replies, which arrive on a dispatch-queue
 * thread, by id under a mutex and condition variable.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <easylogging++.h>
#include <nlohmann/json.hpp>

#include "cache/FilesDB.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "objectstore/S3Connection.h"
#include "platform/dispatch.h"
#include "platform/message_port.h"
#include "services/PromptAnswers.h"

// Declared so that run can copy this process's environment into the child's.
extern char** environ;

namespace fmbench {

void quiet_logs() {
  el::Configurations off;
  off.setToDefault();
  off.setGlobally(el::ConfigurationType::Enabled, "false");
  el::Loggers::setDefaultConfigurations(off, true);
}

bool wanted(const std::string& workload, const char* variable) {
  const char* only = std::getenv(variable);
  if (!only || !*only) return true;
  // Both the list and the workload are wrapped in commas, so only whole entries match:
  // FM_BENCH_ONLY="ls,read" becomes ",ls,read,", which holds ",read," but not ",rea,".
  const std::string list = std::string(",") + only + ",";
  return list.find("," + workload + ",") != std::string::npos;
}

bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // The loop runs while start <= size so that the entry after the last colon is visited; end falls
  // back to size when no colon is left. With PATH="/usr/bin:" the first pass checks /usr/bin, and
  // the second has start == end == 9, so it checks nothing and stops. Empty entries are skipped,
  // never taken as the current folder.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy so the caller's order is kept. With an even count this is the upper of the two
// middle values: {1,2,3,4} gives index 2, which is 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out_file) {
  std::vector<char*> args;
  // posix_spawnp takes char* const*; the pointers stay valid because argv outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  // The caller's entries come after every inherited one and add to the list; they do not replace
  // inherited entries of the same name.
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // The pointers are taken only after env_text is complete, because a later growth of the vector
  // could move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected, so the child's errors still reach the bench's terminal.
  // The child opens out_file with truncation and mode 0600.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The p variant looks up argv[0] on PATH.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so it yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that does not open yields an empty string, because the iterator starts at its end.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void make_file(const fs::path& p, int64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // The fixed seed gives the same bytes in every run, and random 64-bit words do not compress.
  std::mt19937_64 gen(1234);
  // 2^17 words are 1 MiB per write. The last write is cut to what is left: 2.5 MiB goes out as 1,
  // 1 and 0.5 MiB. A size of zero or less leaves an empty file.
  std::vector<uint64_t> chunk(1 << 17);
  for (int64_t written = 0; written < size;) {
    for (auto& v : chunk) v = gen();
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk.size() * 8), size - written);
    out.write(reinterpret_cast<const char*>(chunk.data()), n);
    written += n;
  }
  // The stream's failure state is sticky, so a write that failed anywhere in the loop is caught
  // here.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

int64_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

MemoryPeak peak_rss_during(const std::function<void()>& work) {
  MemoryPeak m;
  m.start = rss_bytes();
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{m.start};
  // The sampler reads every 5 ms, so a rise and fall between two samples goes unseen. peak starts
  // at the level before work.
  std::thread sampler([&] {
    while (!done) {
      // Only the sampler thread stores to peak, so reading and then storing it does not race with
      // any other writer.
      peak = std::max<int64_t>(peak, rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  try {
    work();
  } catch (...) {
    done = true;
    sampler.join();
    throw;
  }
  done = true;
  sampler.join();
  m.peak = peak;
  return m;
}

std::shared_ptr<fm::CacheFD> cache_fd(const fs::path& p) {
  auto fd = std::make_shared<fm::CacheFD>();
  // O_CLOEXEC keeps this descriptor out of the programs that run spawns while uploads are open.
  fd->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd->fd < 0) throw std::runtime_error("cannot open " + p.string());
  fd->size = fs::file_size(p);
  fd->path = p.string();
  fd->done_writing = 1;
  return fd;
}

void put_small_objects(fm::Connection& drive, const std::string& folder, int count, const fs::path& work) {
  const fs::path small = work / "small.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before any
  // thread opens the file.
  std::ofstream(small) << "small object";
  std::vector<std::thread> threads;
  std::atomic<int> next{0};
  // Eight threads share one atomic counter. Each next++ hands out a distinct index, so each i in
  // [0, count) is uploaded exactly once; a count of zero or less uploads nothing.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // i = 0 names "object-100000.txt". Up to 900,000 objects the names keep six digits, so their
      // text order is their numeric order.
      for (int i; (i = next++) < count;) {
        // Each upload gets its own descriptor, because the threads must not share a file offset.
        auto fd = cache_fd(small);
        drive.upload(folder + "/object-" + std::to_string(100000 + i) + ".txt", "", "", fd, nullptr);
        ::close(static_cast<int>(fd->fd));
      }
    });
  for (auto& t : threads) t.join();
}

void print_rows(const std::vector<Row>& rows, const std::string& client) {
  std::printf("%-22s %10s %10s %10s %16s %14s\n", "", "backend", client.c_str(), "curl", (client + "/backend").c_str(),
              "curl/backend");
  for (const Row& r : rows) {
    // The ratios divide by the backend's time: backend 2.0 s and client 3.0 s give 1.50, meaning
    // the backend is faster.
    std::printf("%-22s %10.2f %10.2f %10.2f %16.2f %14.2f\n", r.what.c_str(), r.backend, r.client, r.curl,
                r.client / r.backend, r.curl / r.backend);
    if (r.bytes > 0)
      std::printf("%-22s %10.0f %10.0f %10.0f   (MB/s)\n", "", r.bytes / r.backend / 1e6, r.bytes / r.client / 1e6,
                  r.bytes / r.curl / 1e6);
  }
}

namespace {

std::string peerctl() { return std::string(FM_SOURCE_DIR) + "/tests/peers/peerctl"; }

std::vector<std::string> peer_env(const fs::path& folder) {
  // peerctl receives the peer folder and the source tree through its environment.
  return {"FM_PEER_DIR=" + folder.string(), std::string("FM_SOURCE_DIR=") + FM_SOURCE_DIR};
}

}  // namespace

Peer::Peer(std::string name, const fs::path& folder) : name_(std::move(name)), folder_(folder) {
  fs::create_directories(folder_);
  const fs::path port_file = folder_ / (name_ + ".port");
  // A start counts only when peerctl exits with 0 and the port file exists. stoi then ignores a
  // trailing newline in that file.
  if (run({peerctl(), "start", name_}, peer_env(folder_)) != 0 || !fs::exists(port_file))
    throw std::runtime_error(name_ + " could not be started (scripts/bootstrap installs it)");
  port_ = std::stoi(read_text(port_file));
}

// Runs only for a peer whose constructor finished, so a start that threw never triggers a stop.
// The stop's exit status is ignored.
Peer::~Peer() { run({peerctl(), "stop", name_}, peer_env(folder_)); }

std::unique_ptr<Peer> start_peer(const std::string& bench, const std::string& name, const fs::path& folder) {
  try {
    // Turns the constructor's exception into a null result with a message prefixed by the bench
    // name, so the caller can skip its work.
    return std::make_unique<Peer>(name, folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", bench.c_str(), e.what());
    return nullptr;
  }
}

std::unique_ptr<S3Peer> start_s3_peer(const std::string& bench, const fs::path& folder) {
  const char* chosen = std::getenv("FM_BENCH_PEER");
  auto p = std::make_unique<S3Peer>();
  // An unset or empty FM_BENCH_PEER chooses s3rver.
  p->name = chosen && *chosen ? chosen : "s3rver";
  if (p->name == "s3rver") {
    p->key = p->secret = "S3RVER";
  } else if (p->name == "swift_s3") {
    p->key = "test:tester";
    p->secret = "testing";
  } else {
    std::fprintf(stderr, "%s: FM_BENCH_PEER names no S3 peer the benches know (s3rver, swift_s3)\n", bench.c_str());
    return nullptr;
  }
  p->peer = start_peer(bench, p->name, folder);
  if (!p->peer) return nullptr;
  p->netrc = folder / "curl.netrc";
  {
    // The inner scope closes the stream, so the file is complete before its permissions are
    // narrowed.
    std::ofstream out(p->netrc);
    out << "machine 127.0.0.1 login " << p->key << " password " << p->secret << "\n";
  }
  // The file is created with the process umask and then limited to its owner, since it holds the
  // secret.
  fs::permissions(p->netrc, fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

std::vector<std::string> S3Peer::curl(const std::string& url, const std::vector<std::string>& extra) const {
  // s3rver wants the payload hash header, which curl leaves out unless given.
  std::vector<std::string> a = {"curl", "-sf", "--netrc-file", netrc.string(), "--aws-sigv4", "aws:amz:us-east-1:s3",
                                "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  a.insert(a.end(), extra.begin(), extra.end());
  // The URL always comes last, after the extra options. run_direct relies on this when it passes a
  // list of -T pairs whose final URL is given here.
  a.push_back(url);
  return a;
}

std::vector<std::string> S3Peer::aws_env() const {
  // Pointing the config file at /dev/null keeps any profile in the user's own configuration from
  // applying.
  return {"AWS_ACCESS_KEY_ID=" + key, "AWS_SECRET_ACCESS_KEY=" + secret, "AWS_DEFAULT_REGION=us-east-1",
          "AWS_CONFIG_FILE=/dev/null"};
}

WorkFolder::WorkFolder(int argc, char** argv, const std::string& bench) {
  if (argc > 1) {
    // With a folder given, owned_ stays false, so the destructor keeps everything in it.
    path_ = argv[1];
    fs::create_directories(path_);
    return;
  }
  // mkdtemp rewrites the XXXXXX in place, which is why pattern is a mutable string passed through
  // data().
  std::string pattern = (fs::temp_directory_path() / (bench + ".XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a work folder in " + fs::temp_directory_path().string());
  path_ = pattern;
  owned_ = true;
}

WorkFolder::~WorkFolder() {
  if (!owned_) return;
  // Every call below uses the error_code overloads, so the destructor never throws.
  std::error_code ec;
  // A peer run as root keeps its state in a folder of its own, linked from here
  // (tests/peers/peerctl); removing the link alone would leave its data on the shared disk.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator does not descend through symlinks, so a linked peer's state is reached only
    // through the remove_all of its target.
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    // Only targets whose file name starts with "fm-peer-" are removed; any other link loses just
    // the link.
    if (!ec && target.filename().string().rfind("fm-peer-", 0) == 0) fs::remove_all(target, ec);
  }
  fs::remove_all(path_, ec);
}

struct DriveServer::State {
  fm::S3Connection s3;
  std::unique_ptr<fm::FilesDB> store;
  std::unique_ptr<fm::Boldsync> server;
  fm::QuitFlag quit;
  std::thread loop;
};

DriveServer::DriveServer(const std::string& engine_id, const std::string& url, const fs::path& folder,
                         const std::string& key)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.s3.options = {{"id", engine_id}, {"type", "s3"}, {"host", url + "/"}, {"username", key}, {"boldsync", "1"},
                  {"requireMFA", "true"}};
  fm::prompt_answers::open(engine_id);
  // The answers are queued under engine_id before finish_setup and ensure_authorization run. Each
  // answer is the key twice, each followed by "|".
  for (int i = 0; i < 100; ++i) fm::prompt_answers::push(engine_id, key + "|" + key + "|");
  s.s3.finish_setup();
  s.s3.ensure_authorization();
  fs::create_directories(folder);
  // The store receives the folder both as given and with a trailing slash, and is_open is checked
  // before the server is built on it.
  s.store = std::make_unique<fm::FilesDB>(folder.string(), folder.string() + "/", "", &s.s3, s.s3.options);
  if (!s.store->is_open()) throw std::runtime_error("no metadata store");
  s.server = std::make_unique<fm::Boldsync>(s.store.get(), &s.s3);
  // engine_id and folder are copied into the thread because they are constructor parameters. s
  // lives in the heap State, which the destructor keeps alive until the join.
  s.loop = std::thread([&s, engine_id, folder] {
    s.server->boldsync({{"id", engine_id}, {"mountPath", (folder / "mnt").string()}}, &s.quit);
  });
  // Polls 500 times at 10 ms, up to 5 s, for the server's port. When that runs out, the
  // constructor still returns without an error.
  for (int i = 0; i < 500 && !fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DriveServer::~DriveServer() {
  // The loop is asked to stop and then joined, before state_ and everything the thread uses are
  // freed.
  state_->quit.state = fm::QuitFlag::kStopRequested;
  state_->loop.join();
}

fm::Connection& DriveServer::drive() { return state_->s3; }

MessageClient::MessageClient(const std::string& engine_id, std::chrono::seconds send_limit,
                             std::chrono::seconds answer_limit)
    : send_limit_(send_limit), answer_limit_(answer_limit) {
  // The handler runs on the global dispatch queue. It stores each reply under m_ and wakes every
  // waiter, and returns no answer of its own.
  reply_ = fm::MessagePort::create_local(fm::Boldsync::port_name("fmclient", engine_id),
                                         [this](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
                                           std::lock_guard lock(m_);
                                           replies_[msgid] = std::string(data);
                                           cv_.notify_all();
                                           return std::nullopt;
                                         });
  if (!reply_) throw std::runtime_error("no reply port");
  reply_->set_dispatch_queue(fm::DispatchQueue::global());
  server_ = fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id));
  if (!server_) throw std::runtime_error("no server port");
}

std::int32_t MessageClient::send(const nlohmann::json& request) {
  // Ids start at 1 and rise with each send.
  const std::int32_t msgid = next_++;
  if (server_->send(msgid, request.dump(), send_limit_, std::chrono::seconds(0)) != fm::MessagePortStatus::success) {
    throw std::runtime_error("send failed");
  }
  return msgid;
}

std::string MessageClient::wait(std::int32_t msgid) {
  std::unique_lock lock(m_);
  // The predicate both covers spurious wakeups and returns at once for a reply that arrived before
  // wait was called, because replies are kept in replies_.
  const auto answered = [&] { return replies_.count(msgid) != 0; };
  if (answer_limit_.count() == 0) {
    cv_.wait(lock, answered);
  } else if (!cv_.wait_for(lock, answer_limit_, answered)) {
    throw std::runtime_error("no answer to request " + std::to_string(msgid));
  }
  // Each reply is removed once taken, so the map does not grow, and a second wait on the same id
  // blocks like a wait for an unanswered request.
  std::string reply = std::move(replies_[msgid]);
  replies_.erase(msgid);
  return reply;
}

std::string child_id(const std::string& listing, const std::string& name) {
  for (const auto& item : nlohmann::json::parse(listing)) {
    // The listing is a JSON array of objects with "name" and "itemID"; the first item with a
    // matching name wins.
    if (item["name"] == name) return item["itemID"];
  }
  throw std::runtime_error("no " + name + " in the listing");
}

}  // namespace fmbench
