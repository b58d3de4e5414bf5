// Recording at teardown: a call that ends seals its running recording.
#include "application/vorsa/usecase/deps.hpp"
#include "application/vorsa/usecase/recording_control.hpp"

namespace tovu::usecase {

void Deps::stopRecordingIfActive(const call::ID& id) const {
  if (!Recordings || !Recordings->IsActive(id)) return;
  if (auto st = StopRecording{*this}.Execute(Context::Background(), StopRecordingInput{id.String(), true}); !st) {
    log().Warn("recording: auto-stop failed", {{"call", id.String()}, {"err", st.error()}});
  }
}

}  // namespace tovu::usecase
