// The start dialog of a timing session: the customer's amount and the hourly
// rate. Shown by the menu's double click when billing is on and no session
// runs; the menu reads the two texts when it is confirmed.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;
class QValidator;

// sysset/gamewei of the menu folder's qv_game.ini: the hourly rate of the
// standalone billing in 元 per hour. Set in the client settings (behind the
// settings password); the start dialog only shows it.
inline constexpr char kRateKey[] = "gamewei";
inline constexpr char kDefaultRate[] = "2";

class TstartjisiForm1 : public QDialog {
    Q_OBJECT
  public:
    explicit TstartjisiForm1(QWidget* parent = nullptr);

    QLineEdit* Edit1 = nullptr;           // name (not used), starts empty
    QComboBox* ComboBox1 = nullptr;       // amount, editable, "1" .. "20"
    QLineEdit* Edit2 = nullptr;           // hourly rate, shown only (read-only)
    QPushButton* StartButton = nullptr;   // "开始上机": closes as confirmed
    QPushButton* CancelButton = nullptr;  // "取消": closes as cancelled

    QString AmountText() const;
    QString RateText() const;
    // The rate in force, shown in Edit2.
    void SetRate(const QString& rate);

    // Reads an amount or a rate typed in the dialog (a non-negative decimal
    // number). Returns true and sets *value, or false with *error set to the
    // conversion error message (Chinese).
    static bool ParseNumber(const QString& text, double* value, QString* error);

    // What an amount or a rate box accepts however the text arrives (keys,
    // paste, input method): a non-negative number with at most two decimals.
    // Owned by parent.
    static QValidator* MoneyValidator(QObject* parent);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
