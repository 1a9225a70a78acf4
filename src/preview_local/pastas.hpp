// The preview workspace's paths under the per-user data folder. When that
// folder cannot be named, the system's temporary folder stands for it.
#pragma once

#include <filesystem>
#include <string>

namespace preview_local {

// The system's temporary folder: TMPDIR, else the one the system reports,
// else "/tmp".
std::filesystem::path pasta_temporaria();

// {data}/interno, created with its parents (errors ignored).
std::filesystem::path resolver_pasta_interna();
// {data}/interno/logs/{id}.log; the logs folder is created, the file is not.
std::filesystem::path resolver_arquivo_log(const std::string& id);
// {data}/preview, not created.
std::filesystem::path resolver_pasta_preview();
// {data}/preview/sites/{id} and {data}/preview/marcadas/{id}, not created.
std::filesystem::path resolver_pasta_site(const std::string& id);
std::filesystem::path resolver_pasta_marcadas(const std::string& id);

}  // namespace preview_local
