// SPDX-License-Identifier: Apache-2.0

#include "ui/review_settings.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>

namespace helmdeck {
namespace {

QString stored(const char* key) {
    return QSettings().value(QLatin1String(key)).toString().trimmed();
}

void put(const char* key, const QString& value) {
    QSettings settings;
    if (value.isEmpty())
        settings.remove(QLatin1String(key));
    else
        settings.setValue(QLatin1String(key), value);
}

}  // namespace

void applyWindowReviewSettings(vorlane::quillon::Settings& settings) {
    if (const QString v = stored(reviewBaseUrlKey); !v.isEmpty())
        settings.base_url = v.toStdString();
    if (const QString v = stored(reviewModelKey); !v.isEmpty())
        settings.model = v.toStdString();
    bool ok = false;
    if (const double t = stored(reviewTemperatureKey).toDouble(&ok); ok && t >= 0)
        settings.temperature = t;
    if (const long n = stored(reviewMaxTokensKey).toLong(&ok); ok && n > 0)
        settings.max_tokens = n;
    if (const QString v = stored(reviewApiKeyEnvKey); !v.isEmpty())
        settings.api_key_env = v.toStdString();
}

ReviewSettingsDialog::ReviewSettingsDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("模型设置"));
    auto* form = new QFormLayout;
    auto field = [&](const char* key, const QString& label, const QString& hint) {
        auto* edit = new QLineEdit(stored(key), this);
        edit->setPlaceholderText(hint);
        form->addRow(label, edit);
        return edit;
    };
    m_baseUrl = field(reviewBaseUrlKey, tr("服务地址："),
                      tr("http://127.0.0.1:8080（空：用 config.yaml）"));
    m_baseUrl->setObjectName(QStringLiteral("reviewBaseUrl"));
    m_model = field(reviewModelKey, tr("模型："), tr("空：用 config.yaml 或服务的默认模型"));
    m_temperature = field(reviewTemperatureKey, tr("温度："), tr("空：服务的默认值"));
    m_maxTokens = field(reviewMaxTokensKey, tr("回答最多词元："), tr("空：服务的默认值"));
    m_apiKeyEnv = field(
        reviewApiKeyEnvKey, tr("密钥所在的环境变量："),
        QString::fromLatin1(vorlane::quillon::default_api_key_env.data(),
                            static_cast<qsizetype>(vorlane::quillon::default_api_key_env.size())));
    auto* note = new QLabel(tr("密钥只从环境变量读取，从不保存。"), this);
    m_problem = new QLabel(this);
    m_problem->setObjectName(QStringLiteral("reviewSettingsProblem"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &ReviewSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ReviewSettingsDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(m_problem);
    layout->addWidget(buttons);
}

QString ReviewSettingsDialog::problem() const {
    return m_problem->text();
}

bool ReviewSettingsDialog::store() {
    const QString url = m_baseUrl->text().trimmed();
    const QString temperature = m_temperature->text().trimmed();
    const QString tokens = m_maxTokens->text().trimmed();
    if (!url.isEmpty()) {
        try {
            (void)vorlane::quillon::endpoint_url(url.toStdString());
        } catch (const std::exception& e) {
            m_problem->setText(QString::fromUtf8(e.what()));
            return false;
        }
    }
    bool ok = true;
    if (!temperature.isEmpty() && (temperature.toDouble(&ok) < 0 || !ok)) {
        m_problem->setText(tr("温度须是不小于 0 的数。"));
        return false;
    }
    if (!tokens.isEmpty() && (tokens.toLong(&ok) <= 0 || !ok)) {
        m_problem->setText(tr("回答最多词元须是正整数。"));
        return false;
    }
    put(reviewBaseUrlKey, url);
    put(reviewModelKey, m_model->text().trimmed());
    put(reviewTemperatureKey, temperature);
    put(reviewMaxTokensKey, tokens);
    put(reviewApiKeyEnvKey, m_apiKeyEnv->text().trimmed());
    m_problem->clear();
    return true;
}

void ReviewSettingsDialog::accept() {
    if (store())
        QDialog::accept();
}

}  // namespace helmdeck
