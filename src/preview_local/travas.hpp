// The preview workspace's locks and the one order in which a thread takes
// them: a long-work lock (the sync's or the installation's, never both), then
// the entry map of Estado; the edits queue's lock with none of the others.
// Every lock checks the locks that the calling thread already holds before it
// waits: one asked for out of that order throws std::logic_error, and the
// thread holds nothing more than before.
#pragma once

#include <mutex>

namespace preview_local {

enum class NivelTrava {
    longa,    // held across long work (a sync, an installation); may take the entry map inside
    mapa,     // Estado's entry map, held briefly
    sozinha,  // held with no other lock of the workspace (the edits queue)
};

class Trava {
public:
    explicit Trava(NivelTrava nivel) : nivel_(nivel) {}
    Trava(const Trava&) = delete;
    Trava& operator=(const Trava&) = delete;

    // The lock held, for as long as the guard lives.
    class Guarda {
    public:
        explicit Guarda(Trava& t);
        ~Guarda();
        Guarda(const Guarda&) = delete;
        Guarda& operator=(const Guarda&) = delete;

    private:
        NivelTrava nivel_;
        std::unique_lock<std::mutex> l_;
    };
    [[nodiscard]] Guarda trancar() { return Guarda(*this); }

private:
    std::mutex m_;
    NivelTrava nivel_;
};

}  // namespace preview_local
