// The engine's bookkeeping: action rows, audit events of DNS changes, the
// two log lines, and the short form of error texts shown to users.
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "internal/reconcile/engine.h"
#include "internal/text/text.h"

namespace reconcile {

namespace detail_bookkeeping {

// Prefixes that say nothing to users, stripped in this order per pass.
constexpr std::array<std::string_view, 11> kCausePrefixes = {
    "DNS record quota exceeded:",  "DNS target IP policy rejected:",
    "tamrik_free auth failed:",    "tamrik_free rate limited:",
    "tamrik_free service error:",  "tamrik_free error:",
    "permanent_provider error:",   "temporary error:",
    "validation error:",           "conflict:",
    "forbidden:",
};

// The long s is already a lower-case letter, so lower-casing alone would keep it apart from s.
// Other folds come from ToLowerRune, as when the Kelvin sign U+212A becomes k.
char32_t FoldRune(char32_t r) {
  if (r == 0x17F) return U's';  // long s folds with s
  return text::ToLowerRune(r);
}

// The number of bytes of s that match prefix rune by rune under simple case
// folding, or npos when s does not begin with it.
size_t FoldPrefixLength(std::string_view s, std::string_view prefix) {
  // Each side has its own offset because runes that match may differ in byte length. With the
  // Kelvin sign (3 bytes) in place of k (1 byte), the 24-byte prefix "tamrik_free auth failed:"
  // matches 26 bytes of s, so the caller must cut by the returned length and not by prefix.size().
  size_t i = 0;
  size_t j = 0;
  while (j < prefix.size()) {
    if (i >= s.size()) return std::string_view::npos;
    auto a = text::DecodeRune(s, i);
    auto b = text::DecodeRune(prefix, j);
    // When either side does not decode at its offset, the raw bytes must be equal and both offsets
    // step by one, so the loop still moves forward.
    if (!a || !b) {
      if (s[i] != prefix[j]) return std::string_view::npos;
      ++i;
      ++j;
      continue;
    }
    // The sizes added below are those of the decoded runes, which keeps both offsets on rune
    // boundaries.
    if (FoldRune(a->value) != FoldRune(b->value)) return std::string_view::npos;
    i += a->size;
    j += b->size;
  }
  return i;
}

// The cast truncates toward zero, so 1.9 ms is given as 1 and anything under a millisecond as 0.
int64_t Millis(timeutil::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace detail_bookkeeping

// Cuts lead-ins from the front only: at most one "apply ...: " part, then at most one plan prefix,
// both matched with exact case, then any run of the listed prefixes in any letter case. "apply x:
// create reconciliation plan: forbidden: no" becomes "no". Text made up of prefixes alone ends as
// an empty string, so callers must cope with an empty result.
std::string HumanizeReconcileCause(std::string_view input) {
  using namespace detail_bookkeeping;
  std::string_view s = text::TrimSpace(input);
  if (s.empty()) return {};
  if (s.size() >= 6 && s.starts_with("apply ")) {
    // The cut is at the first colon followed by a space. Later ones belong to the cause itself and
    // are left for the prefix loop; with no such colon the text stays whole.
    size_t colon = s.find(": ", 1);
    if (colon != std::string_view::npos) s = text::TrimSpace(s.substr(colon + 2));
  }
  constexpr std::string_view kPlan = "create reconciliation plan:";
  if (s.starts_with(kPlan)) s = text::TrimSpace(s.substr(kPlan.size()));
  // Passes repeat until one strips nothing, since prefixes may be nested in another order than the
  // table's. For "conflict: temporary error: upstream down" the first pass removes "conflict:",
  // the second "temporary error:", and the third ends the loop.
  bool stripped = true;
  while (stripped) {
    stripped = false;
    for (std::string_view prefix : kCausePrefixes) {
      size_t n = FoldPrefixLength(s, prefix);
      if (n == std::string_view::npos) continue;
      s = text::TrimSpace(s.substr(n));
      stripped = true;
    }
  }
  return std::string(s);
}

errs::Status Engine::RecordActionRow(const ctx::Context& ctx, std::string_view run_id,
                                     std::string_view zone_id, std::string_view result,
                                     const Action& action, std::string_view error_text,
                                     timeutil::Duration duration,
                                     std::string_view provider_record_id) {
  // Each row gets an ID of its own. When none can be made, nothing is written and the caller gets
  // the wrapped error.
  errs::Result<std::string> id = NewID();
  if (!id) return errs::Fail(errs::Wrap(id.error(), "create reconcile action ID"));
  // The owner is dereferenced without a test, so the action must carry one.
  return runs_->RecordAction(ctx, ReconcileAction{.id = std::move(*id),
                                                  .run_id = std::string(run_id),
                                                  .zone_id = std::string(zone_id),
                                                  .owner = *action.owner,
                                                  .action = std::string(action.kind),
                                                  .record_name = std::string(action.name),
                                                  .record_type = std::string(action.type),
                                                  .record_value = std::string(action.value),
                                                  .provider_record_id =
                                                      std::string(provider_record_id),
                                                  .result = std::string(result),
                                                  .error = std::string(error_text),
                                                  .duration = duration});
}

void Engine::RecordAuditDNS(const ctx::Context& ctx, std::string_view run_id,
                            std::string_view result, const std::vector<std::string>& messages,
                            const dnszone::Zone& zone, const Action& action) {
  // The recorder is optional, and auditing is best effort: without an action ID the event is
  // dropped, and a failed write is only logged, so neither changes the run's outcome.
  if (audit_ == nullptr) return;
  errs::Result<std::string> action_id = NewID();
  if (!action_id) return;
  errs::Status recorded =
      audit_->DNS(ctx, run_id, *action_id, zone.id, action.name, action.kind, result, messages);
  if (!recorded && logger_) {
    logger_.Error("record DNS audit event failed",
                  {{"run_id", std::string(run_id)},
                   {"zone_id", zone.id},
                   logging::ErrorAttr(recorded.error())});
  }
}

void Engine::LogDNS(std::string_view run_id, std::string_view result,
                    timeutil::Duration duration, const std::vector<std::string>& messages,
                    const dnszone::Zone& zone, const Action& action) {
  if (!logger_) return;
  std::vector<logging::Attr> attrs = {
      {"run_id", std::string(run_id)},
      {"zone_id", zone.id},
      {"provider_id", zone.provider_id},
      {"operation", action.kind},
      {"record", action.name},
      {"duration_ms", detail_bookkeeping::Millis(duration)},
      {"result", std::string(result)},
  };
  // Only the first message is logged. It goes under "reason" for a skipped action and under
  // "error" for every other result.
  if (!messages.empty() && !messages.front().empty()) {
    attrs.push_back({result == kResultSkipped ? "reason" : "error", messages.front()});
  }
  logger_.Log(result == kStatusFailed ? logging::Level::kError : logging::Level::kInfo,
              "DNS reconcile operation", std::move(attrs));
}

void Engine::LogReconcile(const Result& result) {
  if (!logger_) return;
  // A partial run is logged as an error too, because its error_count is above zero. Conflicts
  // alone do not raise the level.
  bool bad = result.status == kStatusFailed || result.error_count != 0;
  logger_.Log(bad ? logging::Level::kError : logging::Level::kInfo, "reconcile run completed",
              {{"run_id", result.id},
               {"operation", "reconcile"},
               {"result", result.status},
               {"duration_ms", detail_bookkeeping::Millis(result.finished_at - result.started_at)},
               {"created", result.created_count},
               {"updated", result.updated_count},
               {"deleted", result.deleted_count},
               {"noop", result.noop_count},
               {"conflicts", result.conflict_count},
               {"errors", result.error_count}});
}

}  // namespace reconcile
