#include "update/entry_sources.h"

#include "update/engine_ops.h"

namespace launcher {

EntrySources::EntrySources(UpdateContext& context)
    : context_(context),
      partials_(context.paths.fetchAheadDirectory),
      download_(context.Downloads(), context.paths.downloadScratch, &context.busy.StopFlag(),
                &partials_),
      deltaFirst_(context, download_) {}

PackedFileSource& EntrySources::Begin(const SignedList& list, ListKind kind,
                                      std::int32_t firstIndex,
                                      std::optional<std::int32_t> directIndex) {
  ahead_.reset();
  const RunSettings& settings = context_.settings;
  if (settings.maxConnections <= 1) {
    return deltaFirst_;
  }
  ahead_ = std::make_unique<FetchAhead>(
      context_, list, kind, firstIndex, directIndex,
      FetchAheadLimits{settings.maxConnections, settings.maxBytesAhead}, download_, partials_);
  return *ahead_;
}

std::optional<PackedForm> EntrySources::LivePacked(std::int32_t index,
                                                   std::u16string_view livePath) {
  return ahead_ ? ahead_->LivePacked(index, livePath) : PackedFormOfFile(context_, livePath);
}

void EntrySources::Finish() {
  ahead_.reset();
}

}  // namespace launcher
