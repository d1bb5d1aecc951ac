// A loopback stand-in for the app's update server, on 127.0.0.1 at a port
// the system chooses: each path gets a prepared answer, any other path 404.
// (The update benchmark serves its installer with it too.)
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace pellumar::testing {

class UpdateServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    // An installer's type: the library compresses text types sent in chunks.
    std::string type = "application/octet-stream";
    bool withLength = true;  // else sent in chunks without a length
    bool hold = false;       // answered only after `release`
    // Sends this many bytes of the body, then nothing until `release`.
    std::optional<size_t> stallAfter;
  };

  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base() const;
  void answer(const std::string& path, Answer a);
  // How many requests came for the path.
  int requests(const std::string& path) const;
  // Lets every held answer go on.
  void release();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable releasedCv_;
  bool released_ = false;
  std::map<std::string, std::shared_ptr<const Answer>> answers_;
  std::map<std::string, int> requests_;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort();

}  // namespace pellumar::testing
