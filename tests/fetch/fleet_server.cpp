/*
 * Builds and runs the server side of the fetcher's system tests. The constructor empties the
 * folder, MakeCredentials fills it with keys and certificates, AddPackage and Publish put the
 * release files under www, and the Start methods write a config or script and launch it as a child
 * process. Each Start method returns only once its port accepts connections or the wait has run
 * out. The children share the folder and a set of fixed ports, and the destructor kills them.
 */
#include "tests/fetch/fleet_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/hex_text.h"
#include "sandbox/host_process.h"
#include "signature/detached_signer.h"

namespace norv::test {
namespace {

// Takes the port, the reports file, the certificate and the key as arguments. Only a POST raises
// count, so the bare connection WaitForPort makes doesn't use up the 503 meant for the first
// report. The loop of 300 rounds with a one second timeout ends the script by itself if nobody
// kills it.
const char kReceiver[] = R"(import http.server, ssl, sys
count = 0
class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        count += 1
        if count == 1:
            self.send_response(503)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with open(sys.argv[2], 'ab') as out:
            out.write(body + b'\n')
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Receiver)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 1
for _ in range(300):
    server.handle_request()
)";

// Passes TCP between its port and nginx's, and cuts the first connection
// that carries more than the given number of bytes towards the client after
// exactly that many: a transfer broken off in the middle of its body. Later
// connections pass whole. Each cut is one line in the log.
const char kCuttingProxy[] = R"(import socket, sys, threading
port, target, cut_after, log = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
lock = threading.Lock()
state = {'cut': False}
def close(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()
def pump(src, dst, towards_client):
    passed = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if towards_client:
                with lock:
                    cut = not state['cut'] and passed + len(data) > cut_after
                    state['cut'] = state['cut'] or cut
                if cut:
                    dst.sendall(data[:cut_after - passed])
                    with open(log, 'a') as out:
                        out.write('cut after %d bytes\n' % cut_after)
                    break
            dst.sendall(data)
            passed += len(data)
    except OSError:
        pass
    close(src, dst)
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(('127.0.0.1', port))
server.listen(16)
server.settimeout(1)
for _ in range(300):
    try:
        client, _ = server.accept()
    except socket.timeout:
        continue
    upstream = socket.create_connection(('127.0.0.1', target), timeout=30)
    client.settimeout(30)
    threading.Thread(target=pump, args=(client, upstream, False), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client, True), daemon=True).start()
)";

// Returns the child's pid, or -1 if fork fails. A program that cannot be executed shows only as a
// child that exits with 127, so callers learn of it when WaitForPort gives up.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t child = ::fork();
  if (child == 0) {
    // O_CLOEXEC closes these two descriptors at exec, while the copies dup2 makes on 0, 1 and 2
    // don't inherit the flag and stay open for the program.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(127);
    }
    // execvp takes writable strings: copies of argv's.
    std::vector<std::vector<char>> storage;
    storage.reserve(argv.size());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
      // The extra byte copies the terminating NUL. The pointers in args lead into storage, which
      // therefore has to live until execvp.
      storage.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
      args.push_back(storage.back().data());
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return child;
}

// The guard matters because kill treats 0 and -1 as groups of processes, not as one child. Waiting
// reaps the child, and resetting pid to -1 makes a second call do nothing.
void Stop(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    pid = -1;
  }
}

// Without daemon and master process, the pid Spawn returns is the server itself, so killing it
// leaves no worker behind.
std::string NginxConfig(const std::string& dir) {
  std::ostringstream c;
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log;\nworker_rlimit_nofile 8192;\nevents { worker_connections 4096; }\n"
    << "http {\n  access_log " << dir << "/access.log;\n"
    << "  log_format ranges '$request_uri $status $body_bytes_sent $http_range';\n"
    << "  access_log " << dir << "/ranges.log ranges;\n";
  // nginx would otherwise use its built-in temp folders, which lie outside the test's own.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c << "  " << temp << "_temp_path " << dir << "/temp-" << temp << ";\n";
  }
  // SSI may change a body's length, so nginx drops Content-Length for /unsized/. The ssi_types
  // wildcard is needed because SSI handles only text/html by default and packages go out as
  // octet-stream.
  c << "  default_type application/octet-stream;\n"
    << "  server {\n    listen 127.0.0.1:" << kTlsPort << " ssl;\n"
    << "    ssl_certificate " << dir << "/server.pem;\n    ssl_certificate_key " << dir << "/server.key;\n"
    << "    root " << dir
    << "/www;\n    location /broken/ { return 500; }\n"
    // A redirect to plain http, a body without Content-Length, a server
    // that ignores ranges.
    << "    location /moved/ { return 302 http://127.0.0.1:" << kPlainPort << "/release-7.fw; }\n"
    << "    location /unsized/ { alias " << dir << "/www/; ssi on; ssi_types *; }\n"
    << "    location /whole/ { alias " << dir << "/www/; max_ranges 0; }\n  }\n"
    << "  server {\n    listen 127.0.0.1:" << kPlainPort << ";\n    root " << dir << "/www;\n  }\n}\n";
  return c.str();
}

}  // namespace

bool EnterPrivateNetwork(std::string& error) {
  if (::unshare(CLONE_NEWNET) != 0) {
    error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first and adds IFF_UP to them, since SIOCSIFFLAGS replaces the whole
  // set. The chain stops at the first call that fails.
  const bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                  ((request.ifr_flags |= IFF_UP), ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
  if (sock >= 0) {
    ::close(sock);
  }
  if (!up) {
    error = std::string("cannot bring up lo: ") + std::strerror(errno);
  }
  return up;
}

// Starts from an empty folder because Spawn appends to its logs and the tests compare log
// contents: lines left by an earlier run would be taken for this one's.
FleetServer::FleetServer(std::string dir) : dir_(std::move(dir)) {
  (void)sandbox::RunHostProgram({"/bin/rm", "-rf", dir_}, "/dev/null");
  (void)sandbox::RunHostProgram({"/bin/mkdir", "-p", dir_ + "/www"}, "/dev/null");
}

// The ports are fixed, so these servers must be gone before the next test's can bind.
FleetServer::~FleetServer() {
  Stop(nginx_);
  Stop(receiver_);
  Stop(proxy_);
}

// args must not be empty, as its first element names the subcommand in the error.
bool FleetServer::Openssl(const std::vector<std::string>& args, std::string& error) const {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (sandbox::RunHostProgram(argv, Path("openssl.log")) != 0) {
    error = "openssl " + args[0] + " failed: " + ReadWhole(Path("openssl.log"));
    return false;
  }
  return true;
}

// The order follows the files each step reads: the extension file and the CA come before the
// signing of the server's request. The subjectAltName entry is needed because clients connect to
// an IP address and match it against an IP entry. Keys are written without a passphrase so that
// the servers can load them unattended.
bool FleetServer::MakeCredentials(std::string& error) {
  const std::string ec = "ec_paramgen_curve:prime256v1";
  return WriteWhole(Path("server.ext"), "subjectAltName=IP:127.0.0.1\n") &&
         Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", Path("ca.key"), "-out",
                  Path("ca.pem"), "-days", "2", "-subj", "/CN=fleet test CA"},
                 error) &&
         Openssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", Path("server.key"), "-out",
                  Path("server.csr"), "-subj", "/CN=127.0.0.1"},
                 error) &&
         Openssl({"x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("ca.key"),
                  "-CAcreateserial", "-out", Path("server.pem"), "-days", "2", "-extfile", Path("server.ext")},
                 error) &&
         Openssl({"genpkey", "-algorithm", "ed25519", "-out", Path("index.key")}, error) &&
         Openssl({"pkey", "-in", Path("index.key"), "-pubout", "-out", Path("index.pub")}, error) &&
         Openssl({"genpkey", "-algorithm", "ed25519", "-out", Path("other.key")}, error);
}

// Tries up to 200 times with 20 ms between, so about four seconds in all. Each attempt uses a new
// socket, as one whose connect failed is not reliably reusable.
bool FleetServer::WaitForPort(int port) const {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(sock);
    if (connected) {
      return true;
    }
    const struct timespec pause { 0, 20L * 1000 * 1000 };
    (void)::nanosleep(&pause, nullptr);
  }
  return false;
}

bool FleetServer::StartNginx(std::string& error) {
  if (!WriteWhole(Path("nginx.conf"), NginxConfig(dir_))) {
    error = "cannot write nginx.conf";
    return false;
  }
  // The -e option gives nginx its error log before it has read the config, so a mistake in the
  // config is logged there too. The pid is kept even if the port never opens, and the destructor
  // still stops that child.
  nginx_ = Spawn({"nginx", "-p", dir_, "-c", Path("nginx.conf"), "-e", Path("error.log")}, Path("nginx.out"));
  if (nginx_ < 0 || !WaitForPort(kTlsPort)) {
    error = "nginx did not start: " + ReadWhole(Path("error.log")) + ReadWhole(Path("nginx.out"));
    return false;
  }
  return true;
}

bool FleetServer::StartReceiver(std::string& error) {
  if (!WriteWhole(Path("receiver.py"), kReceiver)) {
    error = "cannot write receiver.py";
    return false;
  }
  // The order of the arguments is the one the script reads from sys.argv.
  receiver_ = Spawn({"python3", Path("receiver.py"), std::to_string(kReportPort), ReportsPath(), Path("server.pem"),
                     Path("server.key")},
                    Path("receiver.out"));
  if (receiver_ < 0 || !WaitForPort(kReportPort)) {
    error = "the receiver did not start: " + ReadWhole(Path("receiver.out"));
    return false;
  }
  return true;
}

// Start nginx first: the proxy connects to it for every client, the probe of WaitForPort included,
// and ends if that is refused. With cutAfter 90000 and 65536 bytes already passed, a next chunk of
// 65536 would reach 131072, so 24464 bytes of it are sent and the connection is closed.
bool FleetServer::StartCuttingProxy(uint64_t cutAfter, std::string& error) {
  if (!WriteWhole(Path("proxy.py"), kCuttingProxy)) {
    error = "cannot write proxy.py";
    return false;
  }
  proxy_ = Spawn({"python3", Path("proxy.py"), std::to_string(kProxyPort), std::to_string(kTlsPort),
                  std::to_string(cutAfter), CutsPath()},
                 Path("proxy.out"));
  if (proxy_ < 0 || !WaitForPort(kProxyPort)) {
    error = "the proxy did not start: " + ReadWhole(Path("proxy.out"));
    return false;
  }
  return true;
}

// Size and digest are taken from the bytes, so the reference matches the file until a test alters
// it. Call this before Publish, which signs the references inside the index.
fetch::PackageRef FleetServer::AddPackage(const std::string& name, const std::string& bytes,
                                          const std::string& stateDigest) const {
  (void)WriteWhole(WwwPath(name), bytes);
  return fetch::PackageRef{name, bytes.size(), Sha256Hex(bytes), stateDigest};
}

// Serializes once and both signs and writes that same text, since a signature covers exact bytes.
// If loading the key or signing fails, neither file is touched.
bool FleetServer::Publish(const fetch::ReleaseIndex& index, const std::string& key, std::string& error) const {
  signature::SigningKey signingKey;
  std::vector<uint8_t> sig;
  const std::string text = fetch::SerializeReleaseIndex(index);
  if (!signature::LoadSigningKey(Path(key + ".key"), std::nullopt, signingKey, error) ||
      !signature::SignDetached(signingKey, text, sig, error)) {
    return false;
  }
  return WriteWhole(WwwPath("index.json"), text) &&
         WriteWhole(WwwPath("index.json.sig"), std::string(sig.begin(), sig.end()));
}

std::string FleetServer::AccessLog() const { return ReadWhole(dir_ + "/access.log"); }

std::string FleetServer::RangesLog() const { return ReadWhole(dir_ + "/ranges.log"); }

// Gives 64 lowercase digits, or an empty string if the hash cannot be finished.
std::string Sha256Hex(const std::string& bytes) {
  signature::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  uint8_t digest[signature::kSha256Size] = {};
  return sha.Finish(digest) ? io::LowercaseHex(digest, sizeof digest) : "";
}

// A missing file reads as an empty string, just like an empty one. Tests use this to check that
// nothing has been written yet.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces any earlier content. The flush comes before the result is taken, because a write error
// found in the stream's destructor would go unnoticed. The parent folder must exist.
bool WriteWhole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace norv::test
