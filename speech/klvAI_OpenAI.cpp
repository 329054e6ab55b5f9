/*
 * Owns the OpenAI connection options and the one client that derived components reach through
 * GetOpenAIClient, which makes the client on first use and refreshes its options.
 */
#include "speech/klvAI_OpenAI.h"

namespace klv {

TklvAI_OpenAI_Base::TklvAI_OpenAI_Base(TComponent* aOwner)
    : TklvComponent_Base(aOwner), FOpenAIOptions(std::make_unique<TklvHTTPOpenAI_Options>()) {}

TklvAI_OpenAI_Base::~TklvAI_OpenAI_Base() = default;

TklvHTTP_API_OpenAI& TklvAI_OpenAI_Base::GetOpenAIClient() {
  if (!FOpenAIClient) FOpenAIClient = std::make_unique<TklvHTTP_API_OpenAI>(nullptr);
  FOpenAIClient->SetOpenAIOptions(*FOpenAIOptions);
  return *FOpenAIClient;
}

} // namespace klv
