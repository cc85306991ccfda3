#include "client/menu/WebStrip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>

#ifdef QV_HAVE_WEBENGINE
#include <QWebEnginePage>
#include <QWebEngineView>
#endif

TWebStrip::Kind TWebStrip::BestKind() {
#ifdef QV_HAVE_WEBENGINE
    return Kind::kBrowser;
#else
    return Kind::kLink;
#endif
}

TWebStrip::TWebStrip(Kind kind, std::function<void(const std::string&)> opener, QWidget* parent)
    : QWidget(parent), kind_(kind), opener_(std::move(opener)) {
#ifndef QV_HAVE_WEBENGINE
    kind_ = Kind::kLink;
#endif
    setObjectName("webStrip");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (kind_ == Kind::kLink) {
        link_ = new QLabel(this);
        link_->setObjectName("webLink");
        link_->setTextFormat(Qt::RichText);
        link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        link_->setOpenExternalLinks(false);
        link_->setToolTip("在浏览器中打开");
        link_->setCursor(Qt::PointingHandCursor);
        layout->addWidget(link_);
        connect(link_, &QLabel::linkActivated, this, [this](const QString&) { OpenInBrowser(); });
    }
}

void TWebStrip::SetPage(const std::string& address) {
    page_ = address;
    const QString text = QString::fromStdString(address);
    if (link_) {
        link_->setText(address.empty() ? QString()
                                       : QString("<a href=\"%1\">%2</a>")
                                             .arg(text.toHtmlEscaped(), text.toHtmlEscaped()));
        return;
    }
#ifdef QV_HAVE_WEBENGINE
    if (address.empty()) {
        if (view_) static_cast<QWebEngineView*>(view_)->setUrl(QUrl());
        return;
    }
    if (!view_) {
        auto* view = new QWebEngineView(this);
        view->setObjectName("webView");
        layout()->addWidget(view);
        connect(view, &QWebEngineView::loadFinished, view, [view](bool) {
            view->page()->runJavaScript(
                "if (document.body) { document.body.scroll = 'no'; document.body.style.border = 'none';"
                " document.body.style.margin = '0px'; }");
        });
        view_ = view;
    }
    static_cast<QWebEngineView*>(view_)->setUrl(QUrl::fromUserInput(text));
#endif
}

void TWebStrip::OpenInBrowser() {
    if (!page_.empty() && opener_) opener_(page_);
}
