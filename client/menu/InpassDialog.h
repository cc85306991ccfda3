// The password prompt shown before the client settings when they are protected.
#pragma once

#include <QDialog>
#include <string>

class QLineEdit;
class QPushButton;

class TinpassForm1 : public QDialog {
    Q_OBJECT
  public:
    explicit TinpassForm1(QWidget* parent = nullptr);

    // The typed text (UTF-8). Never logged or shown.
    std::string Entered() const;

    QLineEdit* PassEdit = nullptr;        // characters shown as '*', initially empty
    QPushButton* OkButton = nullptr;      // "确定"
    QPushButton* CancelButton = nullptr;  // "取消"
};
