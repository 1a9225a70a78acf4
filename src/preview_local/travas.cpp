/*
 * Keeps a per-thread count of the locks held at each level; each guard checks those counts before
 * it waits on the mutex, raises its level's count only once the mutex is held, and lowers it in
 * its destructor.
 */
#include "preview_local/travas.hpp"

#include <stdexcept>

namespace preview_local {

namespace {

// How many locks of each level the thread holds now.
thread_local unsigned t_longas = 0;
thread_local unsigned t_mapa = 0;
thread_local unsigned t_sozinhas = 0;

unsigned& contagem(NivelTrava n) {
    switch (n) {
        case NivelTrava::longa: return t_longas;
        case NivelTrava::mapa: return t_mapa;
        case NivelTrava::sozinha: break;
    }
    return t_sozinhas;
}

// Example: with a sync's long lock held (t_longas 1), the entry map is allowed, but a second long
// lock or the edits queue's lock throws.
void verificar_ordem(NivelTrava pedida) {
    if (t_sozinhas > 0) throw std::logic_error("trava pedida com a trava da fila de edições");
    switch (pedida) {
        case NivelTrava::longa:
            if (t_mapa > 0) throw std::logic_error("trava longa pedida com a trava das sessões");
            if (t_longas > 0) throw std::logic_error("trava longa pedida com outra trava longa");
            break;
        case NivelTrava::mapa:
            if (t_mapa > 0) throw std::logic_error("trava das sessões pedida com ela mesma");
            break;
        case NivelTrava::sozinha:
            if (t_longas > 0 || t_mapa > 0)
                throw std::logic_error("trava da fila de edições pedida com outra trava");
            break;
    }
}

}  // namespace

Trava::Guarda::Guarda(Trava& t) : nivel_(t.nivel_) {
    verificar_ordem(nivel_);
    // A request that throws above has not touched the mutex, so the thread holds nothing new.
    l_ = std::unique_lock<std::mutex>(t.m_);
    ++contagem(nivel_);
}

Trava::Guarda::~Guarda() { --contagem(nivel_); }

}  // namespace preview_local
