// The vendor's web strip in the menu's top bar. Where the build has Qt
// WebEngine it shows the page itself; elsewhere (the mingw build of Windows,
// whose Qt has no WebEngine) a one-line link to the page that opens the
// default browser when clicked. GUI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

class QLabel;

class TWebStrip : public QWidget {
    Q_OBJECT
  public:
    enum class Kind {
        kBrowser,  // the page in an embedded browser (WebEngine builds only)
        kLink,     // a link that opens the page in the default browser
    };
    // What this build shows by default.
    static Kind BestKind();

    // opener: opens an address with the default browser (the window passes
    // the menu's own opener setting along). A kBrowser strip in a build
    // without WebEngine is a kLink strip.
    TWebStrip(Kind kind, std::function<void(const std::string&)> opener, QWidget* parent = nullptr);

    Kind kind() const { return kind_; }
    // Shows the page at address; an empty address empties the strip.
    void SetPage(const std::string& address);
    const std::string& page() const { return page_; }
    // The link of a kLink strip (null for a browser strip); a click on it
    // opens the page.
    QLabel* link() const { return link_; }

  private:
    void OpenInBrowser();

    Kind kind_;
    std::function<void(const std::string&)> opener_;
    std::string page_;          // the page shown, "" for none
    QLabel* link_ = nullptr;    // kLink: the page's address as a link
    QWidget* view_ = nullptr;   // kBrowser: the browser, created with the first page
};
