// The metrics of the summed stats groups, for the metrics endpoint of the
// remote control server. Values are read from the stats at every scrape.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

#include "base/context/context.h"

namespace ferrow::fs::accounting {

// The prefix of every metric name.
inline constexpr std::string_view namespacePrefix = "ferrow_";

// One metric's name, help and type.
struct metricDesc {
  std::string name;
  std::string help;
  prometheus::MetricType type;
};

class FerrowCollector final : public prometheus::Collectable {
 public:
  explicit FerrowCollector(const Context& ctx);

  // The eleven descriptors in their fixed order.
  const std::vector<metricDesc>& Describe() const { return descs_; }
  // One constant metric per descriptor, from the sum of all groups.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  Context ctx_;
  std::vector<metricDesc> descs_;
};

std::shared_ptr<FerrowCollector> NewFerrowCollector(const Context& ctx);

}  // namespace ferrow::fs::accounting
