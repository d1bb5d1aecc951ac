// The fixture of the runs of the built ferrow against the fake-graph
// program when the service's answers are odd: the program over a seed
// folder, its faults and log set through its control calls, and Graph
// requests made as a client of it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cmd/fake_graph_program_testing.h"

#ifdef FERROW_FAKEGRAPH_PROGRAM

namespace ferrow::cmd {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// A list nested depth levels deep: "[[[...]]]".
inline std::string NestedLists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class OneDriveAnswersProgramTest : public FakeGraphProgramTest {
 protected:
  static void SetUpTestSuite() {
    MakeFolder("ferrow-od-answers");
    Write(Seed() / "list" / "a.txt", "a");
    StartProgram();
  }
  void SetUp() override {
    Control("DELETE", "/_fake/faults");
    Control("DELETE", "/_fake/log");
  }

  static process::Output Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    for (auto& e : RemoteEnv("OD", shared_->drive, shared_->type)) env.push_back(std::move(e));
    return RunFerrow(std::move(args), env);
  }
  static std::string Control(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c(shared_->url);
    auto r = method == "POST" ? c.Post(path, body, "application/json")
                              : method == "GET" ? c.Get(path) : c.Delete(path);
    EXPECT_TRUE(r) << path;
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return r->body;
  }
  static void Fault(const json& rule) { Control("POST", "/_fake/faults", rule.dump()); }
  static json Log() { return json::parse(Control("GET", "/_fake/log")); }
  // A Graph request as a client of the fake makes it.
  static httplib::Result Graph(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c(shared_->url);
    c.set_bearer_token_auth(json::parse(shared_->token)["access_token"].get<std::string>());
    const std::string target = "/v1.0/drives/" + shared_->drive + path;
    if (method == "PATCH") return c.Patch(target, body, "application/json");
    return c.Get(target);
  }
  static std::string ItemID(const std::string& path) {
    auto r = Graph("GET", "/root:/" + path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r && r->status == 200 ? json::parse(r->body)["id"].get<std::string>() : "";
  }
  // A local folder of this test's own with files (path, content).
  static stdfs::path Local(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const stdfs::path dir = shared_->dir / name;
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    for (const auto& [p, data] : files) Write(dir / p, data);
    return dir;
  }
};

}  // namespace ferrow::cmd

#endif
