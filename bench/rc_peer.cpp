// The peer of the remote-control load benchmark: a plain cpp-httplib
// server answering POST /rc/noop (and /core/version) with "{}\n", with
// the worker and keep-alive settings of the engine's server: a task per
// connection, up to 1024; idle connections kept 60 s; reads wait 10 s; no
// Nagle delay. It prints its port and serves until its standard input
// ends.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <thread>

int main() {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(1024); };
  server.set_keep_alive_timeout(60);
  server.set_keep_alive_max_count(1 << 30);
  server.set_read_timeout(10, 0);
  server.set_tcp_nodelay(true);
  server.Post("/rc/noop", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}\n", "application/json");
  });
  server.Post("/core/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}\n", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread serving([&] { server.listen_after_bind(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  serving.join();
  return 0;
}
