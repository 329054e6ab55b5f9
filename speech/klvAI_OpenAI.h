// Base of the OpenAI components: the connection options and the OpenAI client they share.
#pragma once

#include <memory>

#include "base/klvBase_Classes.h"
#include "openai/klvHTTP_API_OpenAI.h"

namespace klv {

class TklvAI_OpenAI_Base : public TklvComponent_Base {
public:
  explicit TklvAI_OpenAI_Base(TComponent* aOwner = nullptr);
  ~TklvAI_OpenAI_Base() override;

  // Key, organisation, host and traffic log of the OpenAI calls. Setting copies the values.
  TklvHTTPOpenAI_Options& OpenAIOptions() { return *FOpenAIOptions; }
  const TklvHTTPOpenAI_Options& OpenAIOptions() const { return *FOpenAIOptions; }
  void SetOpenAIOptions(const TklvHTTPOpenAI_Options& value) { FOpenAIOptions->Assign(value); }

protected:
  // The client, made on first use; the current OpenAIOptions are copied into it on every
  // call, so changes made between two calls apply to the next one.
  TklvHTTP_API_OpenAI& GetOpenAIClient();

private:
  std::unique_ptr<TklvHTTPOpenAI_Options> FOpenAIOptions;
  std::unique_ptr<TklvHTTP_API_OpenAI> FOpenAIClient;
};

} // namespace klv
