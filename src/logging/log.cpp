/*
 * Holds the logger slot and the maximum level as two independent atomics. Callers filter by level
 * before formatting; dispatch then hands the finished text to the installed logger, or drops it
 * when there is none.
 */
#include "logging/log.hpp"

namespace velocanto::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Off)};
namespace {
std::atomic<Logger*> g_logger{nullptr};
}  // namespace

void dispatch(Level level, std::string_view target, std::string_view message) {
  Logger* installed = g_logger.load(std::memory_order_acquire);
  if (installed == nullptr) return;
  Metadata metadata{level, target};
  if (!installed->enabled(metadata)) return;
  installed->log(Record{metadata, message});
}
}  // namespace detail

bool set_logger(Logger* installed) {
  Logger* expected = nullptr;
  // The exchange succeeds only while the slot is null, so a later call returns false and leaves
  // the first logger in place.
  return detail::g_logger.compare_exchange_strong(expected, installed, std::memory_order_acq_rel);
}

void set_max_level(LevelFilter filter) {
  detail::g_max_level.store(static_cast<int>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() { return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed)); }

Logger* logger() { return detail::g_logger.load(std::memory_order_acquire); }

}  // namespace velocanto::log
