// Child processes: one spawn function with an options record (argv,
// environment, working folder, descriptors, process group) that reports exec
// failures; helpers to run a program to completion and capture its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace comum {

// What a standard stream of the child is connected to.
struct Saida {
    enum class Tipo { Herdar, Nulo, Pipe, Descritor } tipo = Tipo::Herdar;
    int fd = -1;  // Descritor: the parent's descriptor (duplicated into the child)
    static Saida herdar() { return {}; }
    static Saida nulo() { return {Tipo::Nulo, -1}; }
    static Saida pipe() { return {Tipo::Pipe, -1}; }
    static Saida descritor(int fd) { return {Tipo::Descritor, fd}; }
};

struct OpcoesProcesso {
    std::vector<std::string> argv;  // argv[0] is the program; looked up on PATH when it has no "/"
    std::optional<std::map<std::string, std::string>> ambiente;  // none: inherit
    std::optional<std::string> pasta;  // working folder
    Saida entrada = Saida::nulo();
    Saida saida = Saida::herdar();
    Saida erro = Saida::herdar();
    bool novo_grupo = false;  // own process group (setpgid(0, 0))
};

struct Filho {
    pid_t pid = -1;
    int entrada = -1, saida = -1, erro = -1;  // parent ends of the pipes, or -1
};

// Starts the program. An exec failure in the child comes back as the error
// text (strerror of errno), as do fork and pipe failures.
std::expected<Filho, std::string> iniciar_processo(const OpcoesProcesso& o);

struct Resultado {
    int status = -1;      // exit status, or 128 + signal
    std::string saida;    // captured standard output
    std::string erro;     // captured standard error
};

// Runs to completion capturing standard output and error (both read
// concurrently so neither pipe fills up). entrada is written to its standard input
// (a non-empty entrada replaces o.entrada with a pipe; bytes the child does not
// read are dropped). An output left as Herdar is captured; Nulo and Descritor
// are kept, and that stream's text stays empty.
std::expected<Resultado, std::string> executar(OpcoesProcesso o, const std::string& entrada = {});

// Waits for a child (repeats on EINTR); the exit status or 128 + signal.
std::expected<int, std::string> esperar(pid_t pid);
// Asks without blocking whether a child has ended: its status as esperar gives
// it (the child is then reaped), or nothing while it still runs.
std::expected<std::optional<int>, std::string> tentar_esperar(pid_t pid);
void fechar(int& fd);

}  // namespace comum
