// 1 GiB down and up over loopback, HTTP and HTTPS, through the engine's
// HTTP client and through curl against the same server in the same run;
// prints MiB/s and the ratio ferrow/curl.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/process/process.h"
#include "fs/config_info.h"
#include "fs/fshttp/transport.h"

namespace {

using namespace ferrow;
constexpr int64_t kSize = int64_t{1} << 30;

// No result from process::Run and an unsuccessful exit status both come back as false, so callers
// can chain commands with &&.
bool Run(const std::vector<std::string>& argv) {
  process::Command cmd;
  cmd.argv = argv;
  auto out = process::Run(Context(), cmd);
  return out && out->status.Success();
}

// Zeros, kSize of them.
class Zeros : public io::Reader {
 public:
  // The end is its own call: the read that takes the last bytes reports no error, and the next one
  // gives 0 with ErrEOF. Nothing resets left_, so each upload needs a new object.
  io::IOResult Read(io::Bytes p) override {
    if (left_ == 0) return {0, io::ErrEOF};
    std::size_t n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), left_));
    std::memset(p.data(), 0, n);
    left_ -= static_cast<int64_t>(n);
    return {n, {}};
  }

 private:
  int64_t left_ = kSize;
};

// A failed fn gives -1 instead of a time, which Report prints as 0.0.
double Seconds(const std::function<bool()>& fn) {
  auto start = std::chrono::steady_clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The upload handler keeps a reference to uploaded, so the counter must outlive the serving; main
// joins the server thread before it goes out of scope.
void Serve(httplib::Server& s, std::atomic<int64_t>& uploaded) {
  static const std::string chunk(1 << 20, '\0');
  s.Get("/down", [](const httplib::Request&, httplib::Response& w) {
    w.set_content_provider(kSize, "application/octet-stream",
                           [](size_t offset, size_t length, httplib::DataSink& sink) {
                             (void)offset;
                             // httplib calls this again until the whole length is sent. At no more
                             // than 1 MiB a call, 1 GiB takes at least 1024 calls. The offset does
                             // not matter because the content is all zeros.
                             return sink.write(chunk.data(), std::min(length, chunk.size()));
                           });
  });
  s.Post("/up", [&uploaded](const httplib::Request&, httplib::Response& w, const httplib::ContentReader& reader) {
    int64_t n = 0;
    reader([&](const char*, size_t len) {
      n += static_cast<int64_t>(len);
      return true;
    });
    // Stored before the handler returns and the reply goes out, so a client that has its reply
    // finds the full count here.
    uploaded = n;
    w.set_content("ok", "text/plain");
  });
}

void Report(const char* what, double ferrow_s, double curl_s) {
  auto mibs = [](double s) { return s > 0 ? static_cast<double>(kSize) / s / 1048576.0 : 0.0; };
  std::printf("%-14s ferrow %8.1f MiB/s   curl %8.1f MiB/s   ferrow/curl %.2f\n", what, mibs(ferrow_s), mibs(curl_s),
              curl_s > 0 && ferrow_s > 0 ? curl_s / ferrow_s : 0.0);
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("ferrow-http-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string(), cakey = (dir / "ca.key").string();
  const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
  const std::string csr = (dir / "server.csr").string(), ext = (dir / "ext").string();
  // The temporary stream closes at the end of this statement, so the text is on file before
  // openssl reads it. Both clients connect by address, hence an IP entry.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
  // The order matters: the third command signs the request made by the second with the CA key made
  // by the first. -nodes leaves the keys without a passphrase, so nothing prompts.
  bool pki = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cakey, "-out", ca, "-days",
                  "1", "-subj", "/CN=bench CA"}) &&
             Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                  "/CN=127.0.0.1"}) &&
             Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", cakey, "-CAcreateserial", "-out", cert,
                  "-days", "1", "-extfile", ext});
  if (!pki) {
    std::fprintf(stderr, "http_compare: openssl failed\n");
    return 1;
  }
  // A sparse file of zeros for curl's upload.
  const std::string upfile = (dir / "up.bin").string();
  {
    int fd = open(upfile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, kSize) != 0) return 1;
    close(fd);
  }

  for (bool tls : {false, true}) {
    std::unique_ptr<httplib::Server> srv =
        tls ? std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()) : std::make_unique<httplib::Server>();
    std::atomic<int64_t> uploaded{0};
    Serve(*srv, uploaded);
    // The port is bound before the thread starts, so its number is known here and no fixed port
    // can clash.
    int port = srv->bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv->listen_after_bind(); });
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);

    auto [ctx, ci] = fs::AddConfig(Context());
    // The server's certificate comes from the CA made above; curl gets the same file through
    // --cacert.
    ci->CaCert = {ca};
    auto client = fs::fshttp::NewClient(ctx);
    double fdown = Seconds([&] {
      auto resp = client->Do(ctx, fs::fshttp::Request("GET", base + "/down"));
      if (!resp) return false;
      auto n = io::Copy(io::Discard(), *(*resp)->Body);
      (void)(*resp)->Body->Close();
      return n && *n == kSize;
    });
    double fup = Seconds([&] {
      fs::fshttp::Request req("POST", base + "/up");
      req.Body = std::make_shared<Zeros>();
      req.ContentLength = kSize;
      auto resp = client->Do(ctx, std::move(req));
      if (!resp) return false;
      (void)(*resp)->Body->Close();
      return uploaded == kSize;
    });
    double cdown = Seconds([&] { return Run({"curl", "-s", "--cacert", ca, "-o", "/dev/null", base + "/down"}); });
    // Without this reset the count left by ferrow's upload would let a curl upload that sent
    // nothing pass the check below.
    uploaded = 0;
    double cup = Seconds([&] {
      // -T alone would send a PUT, but the server handles POST. The empty Expect header stops curl
      // from waiting for a 100 Continue before it sends the body.
      return Run({"curl", "-s", "--cacert", ca, "-o", "/dev/null", "-X", "POST", "-H", "Expect:", "-T", upfile,
                  base + "/up"}) &&
             uploaded == kSize;
    });
    Report(tls ? "https down" : "http down", fdown, cdown);
    Report(tls ? "https up" : "http up", fup, cup);
    // Stopping makes listen_after_bind return; a join before it would wait forever.
    srv->stop();
    t.join();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
