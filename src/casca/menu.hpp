// Menus as data: items with ids, labels and accelerators, separators, the
// standard entries of the platform and submenus; the backend draws them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace casca {

enum class ItemPadrao {
    Sobre,
    Servicos,
    Esconder,
    EsconderOutros,
    MostrarTudo,
    Sair,
    FecharJanela,
    Desfazer,
    Refazer,
    Recortar,
    Copiar,
    Colar,
    SelecionarTudo,
    TelaCheia,
    Minimizar,
    Zoom,
};

// Metadata of the standard About entry.
struct DadosSobre {
    std::string nome;
    std::string versao;
    std::string site;
    std::string direitos;
};

struct ItemMenu {
    enum class Tipo { Item, Separador, Padrao, Submenu };
    Tipo tipo = Tipo::Item;
    std::string id;        // Item: the id the menu event carries
    std::string rotulo;    // visible label
    std::string atalho;    // "CmdOrCtrl+Shift+N"; empty: none
    ItemPadrao padrao{};   // Padrao only
    std::optional<DadosSobre> sobre;  // Padrao Sobre only
    std::vector<ItemMenu> filhos;     // Submenu only

    static ItemMenu item(std::string id, std::string rotulo, std::string atalho = {});
    static ItemMenu separador();
    static ItemMenu de_padrao(ItemPadrao p, std::string rotulo);
    static ItemMenu submenu(std::string id, std::string rotulo, std::vector<ItemMenu> filhos);
};

// A menu bar is the list of its top-level submenus.
struct Menu {
    std::vector<ItemMenu> itens;
};

}  // namespace casca
