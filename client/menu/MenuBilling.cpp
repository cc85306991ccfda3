// The menu window's side of the standalone billing: starting a session from
// the start dialog, the 30-second step, what the top bar shows, the warning,
// the exhausted notice, and ending a session.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "client/billing/Datamodule.h"
#include "client/billing/ui/ExhaustedDialog.h"
#include "client/billing/ui/RecordsDialog.h"
#include "client/billing/ui/StartDialog.h"
#include "client/menu/InpassDialog.h"
#include "client/menu/MenuWindow.h"
#include "client/menu/Password.h"
#include "platform/error.h"
#include "shared/config/Config.h"
#include "shared/gamelist/Dialogs.h"

namespace {

const char kWarningText[] = "您的时间差不多到了，如果继续请到吧台充值";

QString Q(const std::string& s) { return QString::fromStdString(s); }

QString Money(double v) { return QString::number(v, 'f', 2); }
QString Duration(int32_t seconds) { return QString::fromStdString(DurationText(seconds)); }

// "已用时间 … 费用 …元", plain text for the notice and the summary.
QString UsedAndFee(const TBillingStatus& s) {
    return QString("已用时间 %1　费用 %2元").arg(Duration(s.used_seconds), Money(s.fee));
}

}  // namespace

bool TForm5::PasswordRequired() const { return menu::SettingsPasswordRequired(Fyespass_, Fpass_); }

bool TForm5::OperatorPasswordOk(const std::string& entered) const {
    return !PasswordRequired() || menu::CheckSettingsPassword(folder_, entered);
}

bool TForm5::StartBillingSession() {
    // Without a settings password anyone at the PC could end or top up a
    // session: billing does not run until one is set.
    if (!PasswordRequired()) {
        dialogs_->Message(this, "提示：",
                          "单机计费需要先设置管理密码：请在“设置菜单”中勾选“设置需要密码”并设置密码。",
                          TDialogs::kWarning);
        return false;
    }
    // The rate is a setting behind the password, never typed by the customer.
    const QString rate_text =
        Q(IniReadString(ConfigFilePath(folder_), "sysset", kRateKey, kDefaultRate));
    TstartjisiForm1 dlg(this);
    dlg.SetRate(rate_text);
    if (RunDialog(dlg) != QDialog::Accepted) return false;
    double rate = 0, amount = 0;
    QString error;
    if (!TstartjisiForm1::ParseNumber(rate_text, &rate, &error) ||
        !TstartjisiForm1::ParseNumber(dlg.AmountText(), &amount, &error)) {
        dialogs_->Message(this, "提示：", error, TDialogs::kError);
        return false;
    }
    // Only the games of this session are held when its money runs out.
    for (plat::program_group& g : games_) plat::program_group_close(&g);
    games_.clear();
    Fw_->setLlvese();
    Fw_->setgamewei(rate);
    Fw_->setrufei(amount);
    Fw_->setyufei(amount);
    Fw_->setFEnabled(true);
    warning_text_.clear();
    if (db_ && db_->Connected()) {
        int64_t id = -1;
        if (db_->RecordStart(*Fw_, &id) == 0) record_id_ = id;
    }
    billing_timer_.start();
    record_timer_.start();
    UpdateBillingDisplay();
    return true;
}

void TForm5::BillingTimerTick() {
    Fw_->jisunbo();
    if (db_ && record_id_ >= 0) (void)db_->RecordUpdate(record_id_, *Fw_, false);
    UpdateBillingDisplay();
    // Unpaid: the notice is seen again however it was put out of sight.
    if (notice_) PresentNotice();
}

void TForm5::RecordTick() {
    if (!Fw_->Enabled() || !db_ || record_id_ < 0) return;
    TLlves now = *Fw_;
    now.Settle();
    (void)db_->RecordUpdate(record_id_, now, false);
}

void TForm5::UpdateBillingDisplay() {
    warning_label_->setText(Fw_->Enabled() ? warning_text_ : QString());
    if (!Fw_->Enabled()) {
        billing_label_->clear();
        end_session_button_->hide();
        LayoutTopBar();
        return;
    }
    const TBillingStatus s = BillingStatus(*Fw_);
    QString html = UsedAndFee(s);
    if (s.limited) {
        html += QString("　余额 %1元").arg(Money(s.left));
        if (s.left_seconds >= 0) {
            const QString left = QString("剩余时间 %1").arg(Duration(s.left_seconds));
            html += "　" +
                    (Fw_->tisi() ? QString("<span style=\"color:red\">%1</span>").arg(left) : left);
        }
    }
    billing_label_->setText(html);
    end_session_button_->show();
    LayoutTopBar();
    if (notice_) notice_->SetStatus(NoticeText());
}

QString TForm5::NoticeText() const {
    const TBillingStatus s = BillingStatus(*Fw_);
    return QString("预付 %1元　费用 %2元　欠费 %3元\n已用时间 %4")
        .arg(Money(s.prepaid), Money(s.fee), Money(s.owed), Duration(s.used_seconds));
}

void TForm5::BillingWarning() {
    warning_text_ = kWarningText;
    const TBillingStatus s = BillingStatus(*Fw_);
    tray_message_ = warning_text_;
    if (s.left_seconds >= 0)
        tray_message_ += QString("（剩余时间 %1）").arg(Duration(s.left_seconds));
    if (tray_ && tray_->isVisible())
        tray_->showMessage(windowTitle(), tray_message_, QSystemTrayIcon::Warning);
}

void TForm5::BillingExhausted() {
    // Raised on every step once the amount is used up; one notice serves them all.
    if (!notice_) {
        notice_ = new TExhaustedForm(PasswordRequired(), this);
        notice_->setAttribute(Qt::WA_DeleteOnClose, false);
        connect(notice_, &TExhaustedForm::endRequested, this, &TForm5::ExhaustedEndRequested);
        connect(notice_, &TExhaustedForm::topUpRequested, this, &TForm5::ExhaustedTopUpRequested);
    }
    PresentNotice();
}

void TForm5::PresentNotice() {
    if (!notice_) return;
    notice_->SetStatus(NoticeText());
    // A game on the full screen would hide the notice: the games the menu
    // started give up the screen first.
    HoldGames();
    notice_->show();
    notice_->raise();
    notice_->activateWindow();
}

void TForm5::HoldGames() {
    for (auto it = games_.begin(); it != games_.end();) {
        if (plat::program_group_hold(*it) == plat::kErrNotFound) {
            plat::program_group_close(&*it);
            it = games_.erase(it);
        } else {
            ++it;
        }
    }
}

void TForm5::ReleaseGames() {
    for (plat::program_group& g : games_) (void)plat::program_group_release(g);
}

void TForm5::ExhaustedEndRequested() {
    if (!notice_) return;
    if (!OperatorPasswordOk(notice_->Password().toStdString())) {
        notice_->ShowError("密码错误");
        return;
    }
    EndSession();
}

void TForm5::ExhaustedTopUpRequested() {
    if (!notice_) return;
    double amount = 0;
    QString error;
    if (!TstartjisiForm1::ParseNumber(notice_->AmountText(), &amount, &error) || amount <= 0) {
        notice_->ShowError("请输入充值金额");
        return;
    }
    if (!OperatorPasswordOk(notice_->Password().toStdString())) {
        notice_->ShowError("密码错误");
        return;
    }
    if (!Fw_->TopUp(amount)) {
        notice_->ShowError("请输入充值金额");
        return;
    }
    if (db_ && record_id_ >= 0) (void)db_->RecordUpdate(record_id_, *Fw_, false);
    const TBillingStatus s = BillingStatus(*Fw_);
    if (s.owed > 0 || Fw_->yufei() - Fw_->usfei() <= 0.03) {
        // Not enough: the amount is kept, the notice stays and says what is missing.
        notice_->AmountEdit->clear();
        notice_->ShowError(s.owed > 0 ? QString("已充值 %1元，还欠 %2元").arg(Money(amount), Money(s.owed))
                                      : QString("已充值 %1元，余额仍不足，请再充值").arg(Money(amount)));
        UpdateBillingDisplay();
        return;
    }
    warning_text_.clear();
    CloseNotice();
    ReleaseGames();
    UpdateBillingDisplay();
}

void TForm5::CloseNotice() {
    if (!notice_) return;
    TExhaustedForm* n = notice_;
    notice_ = nullptr;
    n->Finish();
    n->deleteLater();
}

void TForm5::EndSessionButtonClick() {
    if (!Fw_->Enabled()) return;
    if (PasswordRequired()) {
        TinpassForm1 prompt(this);
        if (RunDialog(prompt) != QDialog::Accepted) return;
        if (!OperatorPasswordOk(prompt.Entered())) {
            dialogs_->Message(this, "提示：", "密码错误", TDialogs::kWarning);
            return;
        }
    }
    EndSession();
}

void TForm5::EndSession() {
    if (!Fw_->Enabled()) return;
    billing_timer_.stop();
    record_timer_.stop();
    Fw_->Settle();  // up to this second, by the step's own rule
    const TBillingStatus last = BillingStatus(*Fw_);
    if (db_ && record_id_ >= 0) (void)db_->RecordUpdate(record_id_, *Fw_, true);
    record_id_ = -1;
    Fw_->setLlvese();  // the next customer starts at zero
    warning_text_.clear();
    CloseNotice();
    ReleaseGames();
    UpdateBillingDisplay();
    QString text = "本次上机结束：" + UsedAndFee(last);
    if (last.limited)
        text += last.owed > 0 ? QString("　预付 %1元，还欠 %2元").arg(Money(last.prepaid), Money(last.owed))
                              : QString("　预付 %1元，余额 %2元").arg(Money(last.prepaid), Money(last.left));
    dialogs_->Message(this, "提示：", text, TDialogs::kInformation);
}

void TForm5::RecordsButtonClick() {
    if (!AskSettingsPassword()) return;
    std::vector<TJiluRow> rows;
    if (!db_ || !db_->Connected() || db_->ReadRecords(&rows) != 0) {
        QString why = db_ ? QString::fromStdString(db_->ErrorText()) : QString();
        dialogs_->Message(this, "提示：",
                          "计费记录数据库没有打开" + (why.isEmpty() ? QString() : "：" + why),
                          TDialogs::kWarning);
        return;
    }
    TRecordsForm dlg(std::move(rows), dialogs_, this);
    RunDialog(dlg);
}
