/*
 * Turns the settings into the codec list, the wideband choice and the SRTP mode, without touching
 * the media engine or keeping state between calls.
 */
#include "main/mediaplan.hpp"

#include "domain/vorsa/call/call.hpp"

namespace tovu::main {

CodecPlan PlanCodecs(const std::vector<std::string>& configured, const std::optional<std::string>& media48k) {
  CodecPlan plan;
  plan.Wideband = media48k.has_value() && *media48k != "0";
  static const std::vector<std::string> kDefault{"pcmu", "pcma"};
  for (const std::string& name : configured.empty() ? kDefault : configured) {
    if (name == "opus" || name == "g722") {
      plan.Names.push_back(name);
      plan.Wideband = true;
    } else if (name == "pcma" || name == "pcmu") {
      plan.Names.push_back(name);
    }
  }
  // Reached when the list held only unknown names: "speex" alone gives pcmu, pcma.
  if (plan.Names.empty()) plan.Names = kDefault;
  return plan;
}

SrtpPlan PlanSrtp(std::string_view configured, bool signalsOverTLS) {
  SrtpPlan plan;
  auto mode = call::ParseSrtpMode(configured);
  if (!mode) return plan;
  // Only sdes-optional is raised; "disabled" stays disabled even over TLS.
  if (signalsOverTLS && *mode == call::SrtpMode::SdesOptional) {
    mode = call::SrtpMode::SdesRequired;
    plan.Elevated = true;
  }
  plan.Mode = std::string(call::String(*mode));
  return plan;
}

}  // namespace tovu::main
