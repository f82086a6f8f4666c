/*
 * Owns the one File Provider domain and its manager, both built in the constructor, and forwards
 * add and reconnect requests to the platform manager, passing each result to the caller's
 * completion. A separate cleanup removes an older domain when the environment asks for it, and
 * reports the outcome on standard output.
 */
#include "Ferrymount/App/FileProvider.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "Ferrymount/FileProviderDomain.h"
#include "Ferrymount/Logger.h"

namespace ferrymount::app {

namespace fp = fm::fileprovider;

namespace {
std::string describe(const fp::Domain& domain) {
  return "<Domain identifier=" + domain.identifier + " displayName=\"" + domain.display_name + "\">";
}
}  // namespace

FileProvider& FileProvider::shared() {
  static FileProvider* instance = new FileProvider();  // never released: completions may outlive main
  return *instance;
}

FileProvider::FileProvider() {
  fpDomain_ = fp::Domain{kFileProviderDomainIdentifier, ""};
  fpManager_ = fp::Manager::of(*fpDomain_);
}

void FileProvider::addDomain(Completion completion) {
  // The warning is logged before the caller's completion runs, so a failed add is logged even when
  // no completion is given.
  fp::Manager::add(*fpDomain_, [completion = std::move(completion)](std::optional<fp::Error> error) {
    if (error) Logger::shared().warning("Failed to start File Provider domain " + error->localized_description);
    if (completion) completion(std::move(error));
  });
}

void FileProvider::reconnectDomain(Completion completion) {
  if (!fpManager_) {
    // Without a manager the completion gets a domain-not-found error at once, on the calling
    // thread.
    if (completion) completion(fp::Error::file_provider(fp::fp_error::provider_domain_not_found, "No domain manager"));
    return;
  }
  fpManager_->reconnect([completion = std::move(completion)](std::optional<fp::Error> error) {
    if (completion) completion(std::move(error));
  });
}

void FileProvider::clearOldDomains() {
  const char* value = std::getenv(kCleanupDomainsVariable);
  if (!value || std::string_view(value) != "true") return;
  std::cout << "Checking for the old FileProvider Domain" << std::endl;
  const fp::Domain old{kOldFileProviderDomainIdentifier, ""};
  // old is copied into the completion, which may run after this function has returned.
  fp::Manager::remove(old, [old](std::optional<fp::Error> error) {
    if (error) {
      std::cout << "Failed to delete old domain " << describe(old) << " " << error->localized_description << std::endl;
    } else {
      std::cout << "Removed old domain " << describe(old) << std::endl;
    }
  });
}

}  // namespace ferrymount::app
