/*
 * Turns the accounting figures into Prometheus metric families. The constructor fixes the name,
 * help text and type of each metric once; Collect then takes the sum over the stats groups on
 * every call and pairs each figure with its description by position. The collector stores no
 * figures between calls, so a scrape shows the counts of that moment.
 */
#include "fs/accounting/prometheus.h"

#include "fs/accounting/stats_groups.h"

namespace ferrow::fs::accounting {

using prometheus::MetricType;

FerrowCollector::FerrowCollector(const Context& ctx) : ctx_(ctx) {
  auto d = [](std::string_view suffix, std::string help, MetricType type) {
    return metricDesc{std::string(namespacePrefix) + std::string(suffix), std::move(help), type};
  };
  // The order here is a contract with the values array in Collect: an entry added, removed or
  // moved in one list needs the same change in the other, as nothing checks that they match.
  descs_ = {
      d("bytes_transferred_total", "Total transferred bytes since the start of the Ferrow process", MetricType::Counter),
      d("speed", "Average speed in bytes per second since the start of the Ferrow process", MetricType::Gauge),
      d("errors_total", "Number of errors thrown", MetricType::Counter),
      d("checked_files_total", "Number of checked files", MetricType::Counter),
      d("files_transferred_total", "Number of transferred files", MetricType::Counter),
      d("files_deleted_total", "Total number of files deleted", MetricType::Counter),
      d("dirs_deleted_total", "Total number of directories deleted", MetricType::Counter),
      d("files_renamed_total", "Total number of files renamed", MetricType::Counter),
      d("entries_listed_total", "Total number of entries listed", MetricType::Counter),
      d("fatal_error", "Whether a fatal error has occurred", MetricType::Gauge),
      d("retry_error", "Whether there has been an error that will be retried", MetricType::Gauge),
  };
}

std::vector<prometheus::MetricFamily> FerrowCollector::Collect() const {
  StatsInfoPtr s = groups().sum(ctx_);
  // Calls with 0 add nothing and only return the current count. The two error flags become 1 or 0,
  // since a sample is a number.
  const double values[] = {
      static_cast<double>(s->GetBytes()),
      s->calculateTransferStats().speed,
      static_cast<double>(s->GetErrors()),
      static_cast<double>(s->GetChecks()),
      static_cast<double>(s->GetTransfers()),
      static_cast<double>(s->GetDeletes()),
      static_cast<double>(s->DeletedDirs(0)),
      static_cast<double>(s->Renames(0)),
      static_cast<double>(s->Listed(0)),
      s->HadFatalError() ? 1.0 : 0.0,
      s->HadRetryError() ? 1.0 : 0.0,
  };
  std::vector<prometheus::MetricFamily> out;
  for (std::size_t i = 0; i < descs_.size(); ++i) {
    prometheus::MetricFamily f{descs_[i].name, descs_[i].help, descs_[i].type, {}};
    prometheus::ClientMetric m;
    // Only the member that fits the type is filled: index 0, the bytes, sets the counter, while
    // index 1, the speed, sets the gauge because it can fall.
    if (descs_[i].type == MetricType::Counter) {
      m.counter.value = values[i];
    } else {
      m.gauge.value = values[i];
    }
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
  }
  return out;
}

std::shared_ptr<FerrowCollector> NewFerrowCollector(const Context& ctx) {
  return std::make_shared<FerrowCollector>(ctx);
}

}  // namespace ferrow::fs::accounting
