// The version of an installed update that waits for a restart.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace atualizacao {

struct Pronta {
    std::mutex m;
    std::optional<std::string> versao;
};

}  // namespace atualizacao
