// gamemenu: the client game menu. Options: --home DIR (program folder),
// --codepage NAME (code page of qv_game.ini: GBK or UTF-8), --rekey (moves
// the records database to the key setting and exits, without a window),
// --help, --version.
#include <QApplication>

#include "client/menu/MenuMain.h"
#include "shared/gamelist/QtTranslations.h"

int main(int argc, char** argv) {
    if (const int rc = menu_cli_main(argc, argv); rc >= 0) return rc;
    QApplication app(argc, argv);
    (void)LoadQtTranslations(&app);
    return menu_main(app);
}
