#pragma once

// What the user editor's files share: how its controls show a field's value,
// and which field each control and caption stands for.

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

#include "platform/DateText.h"
#include "recordset/Value.h"

namespace kest::user_editor {

inline QString controlText(const QWidget* w) {
    if (auto* e = qobject_cast<const QLineEdit*>(w))
        return e->text();
    if (auto* p = qobject_cast<const QPlainTextEdit*>(w))
        return p->toPlainText();
    if (auto* l = qobject_cast<const QLabel*>(w))
        return l->text();
    return QString();
}

inline void setControlText(QWidget* w, const QString& text) {
    if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(text);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(w))
        p->setPlainText(text);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(text);
}

// A field's value as its control shows it.
inline QString shownText(const Value& v) {
    if (v.isBlank())
        return QString();
    return v.type() == ValueType::Date ? platform::DefaultDateText(v.toDouble())
                                       : QString::fromStdString(v.toText());
}

// The password choice writes both; a clash shows them as one, "Password".
constexpr const char* kPassword = "Password";
constexpr const char* kPasswordDate = "PasswordChangeDate";

// The field each caption label names, in UserLabel order.
inline constexpr const char* kLabelFields[] = {"Name",
                                               "Firstname",
                                               "Lastname",
                                               "UserID",
                                               "Security",
                                               "PasswordRemember",
                                               "PasswordChangeDate",
                                               "PasswordLifetime",
                                               "",
                                               "",
                                               "PasswordMinLength",
                                               "UpdatedDate",
                                               "LogonLastDate",
                                               "LogonFailDate",
                                               "CreatedBy",
                                               "CreatedDate",
                                               "LogonFailCount",
                                               "UpdatedBy",
                                               "ExpiryDate",
                                               "Email",
                                               "Phone",
                                               "Fax",
                                               "Address",
                                               "Description",
                                               "Company"};

inline bool sameField(const QString& a, const char* b) {
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// No entry of the security list has it: selecting it selects nothing.
constexpr int kNoSecurity = -1;

}  // namespace kest::user_editor
