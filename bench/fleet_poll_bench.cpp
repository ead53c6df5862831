// A fleet's polls against one static HTTPS server: N devices (default 1000)
// fetch index.json and index.json.sig at the same moment from nginx on
// 127.0.0.1, in a network namespace of this program's own, each over its
// own TLS connection with the CA checked, as fwfetch does. Prints the
// figures; asserts nothing on time. Needs root (the namespace) and nginx.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fetch/fleet_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// libcurl keeps the address of a Poll as both write target and private pointer, so a Poll must
// stay where it is while its request runs; the vector holding them is never resized after it is
// built.
struct Poll {
  CURL* handle = nullptr;
  int step = 0;  // 0: index.json, 1: index.json.sig, 2: done
  Clock::time_point start;
  double seconds = 0;
  size_t bytes = 0;
  bool failed = false;
};

// Tallies body bytes and drops them. Returning less than size * count would make libcurl abort the
// transfer with a write error.
size_t Count(char* /*data*/, size_t size, size_t count, void* user) {
  static_cast<Poll*>(user)->bytes += size * count;
  return size * count;
}

// Makes a new easy handle for the request that poll.step names, so RunPolls calls it with step 0
// and Finished with step 1.
void Start(CURLM* multi, Poll& poll, const std::string& base, const std::string& ca) {
  poll.handle = curl_easy_init();
  const std::string url = base + (poll.step == 0 ? "index.json" : "index.json.sig");
  curl_easy_setopt(poll.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(poll.handle, CURLOPT_PROTOCOLS_STR, "https");
  // An empty string turns off proxies, including those named in the environment.
  curl_easy_setopt(poll.handle, CURLOPT_PROXY, "");
  curl_easy_setopt(poll.handle, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(poll.handle, CURLOPT_CAPATH, nullptr);
  // Without this an HTTP status of 400 or above would end as CURLE_OK and count as a good poll.
  curl_easy_setopt(poll.handle, CURLOPT_FAILONERROR, 1L);
  // The connection closes after its request, so the signature request pays for a TLS handshake of
  // its own.
  curl_easy_setopt(poll.handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(poll.handle, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(poll.handle, CURLOPT_WRITEFUNCTION, Count);
  curl_easy_setopt(poll.handle, CURLOPT_WRITEDATA, &poll);
  curl_easy_setopt(poll.handle, CURLOPT_PRIVATE, &poll);
  curl_multi_add_handle(multi, poll.handle);
}

// The release folder and nginx, in a network namespace of this process's own.
bool Serve(norv::test::FleetServer& server) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // Every poll holds a socket at the same time, so the soft descriptor limit is raised to the
    // hard one.
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  norv::fetch::ReleaseIndex index;
  index.format = norv::fetch::kIndexFormat;
  index.sequence = 1;
  index.issued = 1;
  index.expires = 4102444800;
  for (uint64_t version = 1; version <= 3; ++version) {
    norv::fetch::Release release;
    release.version = version;
    release.full = server.AddPackage("r" + std::to_string(version) + ".fw", "package", std::string(64, 'a'));
    // The delta entry points at the full package, so no separate delta file is made.
    release.deltas[std::string(64, 'b')] = release.full;
    index.releases.push_back(release);
  }
  std::string error;
  // The steps run in this order and stop at the first that fails.
  if (!norv::test::EnterPrivateNetwork(error) || !server.MakeCredentials(error) ||
      !server.Publish(index, "index", error) || !server.StartNginx(error)) {
    (void)std::fprintf(stderr, "fleet polls: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Moves a poll whose request ended on to its next request, or ends it.
void Finished(CURLM* multi, CURLMsg* message, const std::string& base, const std::string& ca, int& running) {
  Poll* poll = nullptr;
  curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &poll);
  const CURLcode result = message->data.result;  // NOLINT(cppcoreguidelines-pro-type-union-access): libcurl's API
  poll->failed = poll->failed || result != CURLE_OK;
  curl_multi_remove_handle(multi, message->easy_handle);
  curl_easy_cleanup(message->easy_handle);
  // A good first request takes step from 0 to 1 and starts the second; that one takes it to 2 and
  // ends the poll. A failed first request also lands in the else branch, which sets step to 2.
  if (++poll->step == 1 && !poll->failed) {
    Start(multi, *poll, base, ca);
    // curl_multi_perform counted before this handle was added. Without the increment, a count of 0
    // would end the loop in RunPolls with the new request unsent.
    ++running;
  } else {
    poll->step = 2;
    poll->seconds = std::chrono::duration<double>(Clock::now() - poll->start).count();
  }
}

// Every poll at once, for at most two minutes.
void RunPolls(std::vector<Poll>& polls, const std::string& base, const std::string& ca) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(polls.size()));
  const Clock::time_point begin = Clock::now();
  for (Poll& poll : polls) {
    // All polls share one start time, so a poll's latency includes the wait while the others are
    // set up and served.
    poll.start = begin;
    Start(multi, poll, base, ca);
  }
  int running = static_cast<int>(polls.size());
  // Polls still unfinished at the deadline keep a step below 2, which Report counts as failed.
  const Clock::time_point deadline = begin + std::chrono::seconds(120);
  while (running > 0 && Clock::now() < deadline) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      Finished(multi, message, base, ca, running);
    }
    // Sleeps until there is socket activity, but at most 100 ms, so the deadline is checked
    // regularly.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  curl_multi_cleanup(multi);
}

// Latencies come from successful polls only, while the byte total includes what failed ones
// received.
size_t Report(const std::vector<Poll>& polls, double wall) {
  std::vector<double> times;
  size_t failed = 0;
  size_t bytes = 0;
  for (const Poll& poll : polls) {
    failed += poll.failed || poll.step != 2 ? 1 : 0;
    bytes += poll.bytes;
    if (!poll.failed && poll.step == 2) {
      times.push_back(poll.seconds);
    }
  }
  std::sort(times.begin(), times.end());
  // The index is rounded down: with 1000 times, p99 reads index 989 (0.99 * 999 = 989.01) and p50
  // index 499.
  const auto at = [&](double share) {
    return times.empty() ? 0.0 : times[static_cast<size_t>(share * static_cast<double>(times.size() - 1))];
  };
  const auto done = static_cast<double>(polls.size() - failed);
  (void)std::printf("fleet polls: %zu concurrent, %zu failed, wall %.2f s, %.0f polls/s, %.0f requests/s\n",
                    polls.size(), failed, wall, done / wall, 2 * done / wall);
  (void)std::printf("fleet polls: latency p50 %.3f s, p99 %.3f s, max %.3f s; body bytes %zu (%.0f per poll)\n",
                    at(0.5), at(0.99), times.empty() ? 0.0 : times.back(), bytes,
                    static_cast<double>(bytes) / static_cast<double>(polls.size()));
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is refused by the range check below.
  const long devices = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp/fleet-poll-bench";
  if (devices < 1 || devices > 20000) {
    (void)std::fprintf(stderr, "usage: fw_bench_fleet_polls [DEVICES (1..20000)] [SCRATCH_DIR]\n");
    return 2;
  }
  norv::test::FleetServer server(dir);
  if (!Serve(server)) {
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Poll> polls(static_cast<size_t>(devices));
  const Clock::time_point begin = Clock::now();
  RunPolls(polls, "https://127.0.0.1:" + std::to_string(norv::test::kTlsPort) + "/", server.Path("ca.pem"));
  const size_t failed = Report(polls, std::chrono::duration<double>(Clock::now() - begin).count());
  curl_global_cleanup();
  // Any failed or unfinished poll gives exit status 1; slow polls that finish do not.
  return failed == 0 ? 0 : 1;
}
