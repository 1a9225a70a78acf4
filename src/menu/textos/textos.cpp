// The UI texts in three languages and the choice of the UI language.
#include <algorithm>
#include <cstdlib>

#include "menu/textos/textos.hpp"

namespace menu {

// Key, Portuguese, English, Spanish. "{nome}" and "{versao}" are filled in by
// the caller.
const std::array<Texto, 77> TEXTOS = {{
    {"sobre", "Sobre a Selvarine", "About Selvarine", "Acerca de Selvarine"},
    {"conta", "Minha conta…", "My Account…", "Mi cuenta…"},
    {"assinatura", "Assinatura e créditos", "Subscription & Credits", "Suscripción y créditos"},
    {"servicos", "Serviços", "Services", "Servicios"},
    {"ocultar", "Ocultar Selvarine", "Hide Selvarine", "Ocultar Selvarine"},
    {"ocultar-outros", "Ocultar Outros", "Hide Others", "Ocultar otros"},
    {"mostrar-tudo", "Mostrar Tudo", "Show All", "Mostrar todo"},
    {"encerrar", "Encerrar Selvarine", "Quit Selvarine", "Salir de Selvarine"},
    {"arquivo", "Arquivo", "File", "Archivo"},
    {"novo-site", "Novo site", "New Site", "Nuevo sitio"},
    {"nova-janela", "Nova janela", "New Window", "Nueva ventana"},
    {"abrir-navegador", "Abrir no navegador", "Open in Browser", "Abrir en el navegador"},
    {"copiar-link", "Copiar link da página", "Copy Page Link", "Copiar enlace de la página"},
    {"fechar-janela", "Fechar janela", "Close Window", "Cerrar ventana"},
    {"editar", "Editar", "Edit", "Editar"},
    {"desfazer", "Desfazer", "Undo", "Deshacer"},
    {"refazer", "Refazer", "Redo", "Rehacer"},
    {"recortar", "Recortar", "Cut", "Cortar"},
    {"copiar", "Copiar", "Copy", "Copiar"},
    {"colar", "Colar", "Paste", "Pegar"},
    {"selecionar-tudo", "Selecionar Tudo", "Select All", "Seleccionar todo"},
    {"ver", "Ver", "View", "Ver"},
    {"recarregar", "Recarregar", "Reload", "Recargar"},
    {"aumentar", "Aumentar", "Zoom In", "Acercar"},
    {"diminuir", "Diminuir", "Zoom Out", "Alejar"},
    {"tamanho-real", "Tamanho real", "Actual Size", "Tamaño real"},
    {"tela-cheia", "Tela Cheia", "Enter Full Screen", "Pantalla completa"},
    {"ir-para", "Ir para", "Go", "Ir"},
    {"meus-sites", "Meus sites", "My Sites", "Mis sitios"},
    {"templates", "Templates", "Templates", "Plantillas"},
    {"biblioteca", "Biblioteca", "Library", "Biblioteca"},
    {"parceiros", "Parceiros", "Partners", "Socios"},
    {"voltar", "Voltar", "Back", "Atrás"},
    {"avancar", "Avançar", "Forward", "Adelante"},
    {"janela", "Janela", "Window", "Ventana"},
    {"minimizar", "Minimizar", "Minimize", "Minimizar"},
    {"zoom", "Zoom", "Zoom", "Zoom"},
    {"ajuda", "Ajuda", "Help", "Ayuda"},
    {"central-ajuda", "Central de ajuda", "Help Center", "Centro de ayuda"},
    {"documentacao", "Documentação", "Documentation", "Documentación"},
    {"termos", "Termos de uso", "Terms of Service", "Términos de uso"},
    {"privacidade", "Política de privacidade", "Privacy Policy", "Política de privacidad"},
    {"download-titulo", "Download concluído", "Download complete", "Descarga completa"},
    {"download-corpo", "{nome} está na pasta Downloads", "{nome} is in your Downloads folder", "{nome} está en la carpeta Descargas"},
    {"site", "Site", "Site", "Sitio"},
    {"aba-preview", "Preview", "Preview", "Vista previa"},
    {"aba-codigo", "Código", "Code", "Código"},
    {"aba-ajustes", "Ajustes", "Settings", "Ajustes"},
    {"alternar-chat", "Mostrar ou recolher o chat", "Show or Hide Chat", "Mostrar u ocultar el chat"},
    {"publicar", "Publicar…", "Publish…", "Publicar…"},
    {"preview-janela", "Abrir preview em janela", "Open Preview in Window", "Abrir vista previa en ventana"},
    {"capturar", "Capturar da tela para o chat", "Capture Screen to Chat", "Capturar pantalla al chat"},
    {"buscar-sites", "Buscar sites…", "Search Sites…", "Buscar sitios…"},
    {"abrir-pasta", "Abrir pasta do site", "Open Site Folder", "Abrir carpeta del sitio"},
    {"abrir-editor", "Editar no meu editor de código", "Edit in My Code Editor", "Editar en mi editor de código"},
    {"abrir-claude", "Abrir no Claude Code", "Open in Claude Code", "Abrir en Claude Code"},
    {"abrir-codex", "Abrir no Codex", "Open in Codex", "Abrir en Codex"},
    {"abrir-terminal", "Abrir Terminal na pasta do site", "Open Terminal in Site Folder", "Abrir Terminal en la carpeta del sitio"},
    {"abrir-selv", "Abrir Selvarine", "Open Selvarine", "Abrir Selvarine"},
    {"procurar-atualizacao", "Procurar atualizações…", "Check for Updates…", "Buscar actualizaciones…"},
    {"atualizacao-titulo", "Atualização pronta", "Update ready", "Actualización lista"},
    {"atualizacao-corpo", "A versão {versao} da Selvarine entra quando você reabrir o app.", "Selvarine {versao} will be applied when you reopen the app.", "La versión {versao} de Selvarine se aplicará al reabrir la app."},
    {"atualizado", "Você está na versão mais nova", "You're up to date", "Tienes la versión más reciente"},
    {"atualizado-corpo", "Selvarine {versao}", "Selvarine {versao}", "Selvarine {versao}"},
    {"captura-falhou", "Não deu para capturar a tela", "Couldn't capture the screen", "No se pudo capturar la pantalla"},
    {"captura-permissao", "Libere a Selvarine em Ajustes do Sistema > Privacidade > Gravação de Tela.", "Allow Selvarine in System Settings > Privacy > Screen Recording.", "Permite Selvarine en Ajustes del Sistema > Privacidad > Grabación de pantalla."},
    // What the user reads outside the menus: a download that failed, a start
    // that failed ("{erro}" and "{pasta}" filled in by the caller).
    {"download-falhou-titulo", "Falha no download", "Download failed", "Error en la descarga"},
    {"download-falhou-corpo", "{nome} não foi salvo: {erro}", "{nome} was not saved: {erro}", "{nome} no se guardó: {erro}"},
    {"download-sem-pasta", "não foi possível criar a pasta de downloads {pasta}: {erro}", "could not create the downloads folder {pasta}: {erro}", "no se pudo crear la carpeta de descargas {pasta}: {erro}"},
    {"erro-iniciar", "erro ao iniciar a Selvarine: {erro}", "Selvarine could not start: {erro}", "no se pudo iniciar Selvarine: {erro}"},
    {"sem-tela", "não foi possível abrir a tela (GTK)", "cannot open the display (GTK)", "no se pudo abrir la pantalla (GTK)"},
    // Files that could not be handed to the page ("{nome}" is the path).
    {"arquivos-recusados", "Arquivos não abertos", "Files not opened", "Archivos no abiertos"},
    {"arquivo-grande", "{nome} passa de 10 MiB", "{nome} is larger than 10 MiB", "{nome} supera los 10 MiB"},
    {"arquivo-ausente", "{nome} não existe", "{nome} does not exist", "{nome} no existe"},
    {"arquivo-nao-regular", "{nome} não é um arquivo", "{nome} is not a file", "{nome} no es un archivo"},
    {"arquivo-ilegivel", "{nome} não pôde ser lido", "{nome} could not be read", "{nome} no se pudo leer"},
    {"arquivo-excedente", "{nome} ficou de fora: no máximo 5 arquivos de cada vez", "{nome} was left out: at most 5 files at a time", "{nome} quedó fuera: como máximo 5 archivos a la vez"},
}};

// Each row gives a menu item id, the TEXTOS key of its label, its accelerator and its route; each
// of these four keys has a row in TEXTOS, so traduzir finds a real label for it.
const std::array<Navegacao, 4> NAVEGACAO = {{
    {"ir-sites", "meus-sites", "CmdOrCtrl+1", "/projects"},
    {"ir-templates", "templates", "CmdOrCtrl+2", "/templates"},
    {"ir-biblioteca", "biblioteca", "CmdOrCtrl+3", "/library"},
    {"ir-parceiros", "parceiros", "CmdOrCtrl+4", "/partners"},
}};

// Reads the four variables in this fixed order and returns at the first one that is set and
// non-empty, so a later variable is never read once an earlier one has a value, even a value that
// names no supported language.
std::vector<std::string> idiomas_preferidos(const std::function<const char*(const char*)>& ler) {
    static constexpr const char* VARIAVEIS[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* nome : VARIAVEIS) {
        const char* valor = ler(nome);
        // A null answer (unset) and an empty string are both treated as absent, so LANGUAGE= in
        // the environment falls through to LC_ALL.
        if (!valor || !*valor) continue;
        std::vector<std::string> lista;
        std::string_view resto(valor);
        // Only LANGUAGE is a priority list: "pt_BR:en" becomes {"pt_BR", "en"}, while
        // LC_ALL=pt_BR.UTF-8 stays one element, codeset included.
        if (std::string_view(nome) == "LANGUAGE") {
            for (;;) {
                auto p = resto.find(':');
                // substr with npos takes the rest of the string, so the last piece is added before
                // the loop stops; empty pieces are kept, so "pt::en" gives {"pt", "", "en"} and a
                // trailing colon adds an empty last entry.
                lista.emplace_back(resto.substr(0, p));
                if (p == std::string_view::npos) break;
                resto.remove_prefix(p + 1);
            }
        } else {
            lista.emplace_back(resto);
        }
        return lista;
    }
    // Reached only when none of the four variables has a non-empty value; escolher_idioma turns
    // the empty list into English.
    return {};
}

// Lowercases an ASCII copy of the first entry and looks only at its prefix: {"PT_br"} gives
// Portuguese and {"es_MX.UTF-8"} Spanish. {"C"}, {"en_US"} and {"fr", "pt"} give English, because
// entries after the first are never looked at.
Idioma escolher_idioma(const std::vector<std::string>& preferidos) {
    if (preferidos.empty()) return Idioma::Ingles;
    std::string tag = preferidos.front();
    std::transform(tag.begin(), tag.end(), tag.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // The size test holds for any tag that starts with pt or es, so a bare "pt" or "es" is enough.
    if (tag.size() >= 2 && tag.starts_with("pt")) return Idioma::Portugues;
    if (tag.size() >= 2 && tag.starts_with("es")) return Idioma::Espanhol;
    return Idioma::Ingles;
}

// The environment is read through std::getenv on the first call only; a later change to LANGUAGE
// or LANG in the process does not change the answer.
Idioma idioma() {
    // A function-local static is initialised once, safely under concurrent first use.
    static const Idioma valor = escolher_idioma(idiomas_preferidos([](const char* n) { return std::getenv(n); }));
    return valor;
}

// Ingles breaks out of the switch, so it and any value outside the three enumerators share the
// final "en".
std::string_view codigo_idioma(Idioma i) {
    switch (i) {
        case Idioma::Portugues: return "pt";
        case Idioma::Espanhol: return "es";
        case Idioma::Ingles: break;
    }
    return "en";
}

// Scans the table in order and returns the chosen language's column from the first row whose key
// matches: traduzir(Idioma::Espanhol, "diminuir") gives "Alejar", while an unknown key "xyz" comes
// back as "xyz". Placeholders such as {nome} are returned untouched.
std::string traduzir(Idioma i, std::string_view chave) {
    for (const auto& t : TEXTOS) {
        if (t.chave != chave) continue;
        // Columns are picked by field name, so each row must list its texts in the struct's order
        // chave, pt, en, es, not in the order the enum declares the languages.
        switch (i) {
            case Idioma::Portugues: return std::string(t.pt);
            case Idioma::Espanhol: return std::string(t.es);
            case Idioma::Ingles: return std::string(t.en);
        }
    }
    return std::string(chave);
}

// Uses the language fixed by idioma(), so every text in one run comes from the same column.
std::string traduzir(std::string_view chave) { return traduzir(idioma(), chave); }

}  // namespace menu
