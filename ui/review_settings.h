// SPDX-License-Identifier: Apache-2.0
#pragma once
// The window's own settings of the language-model review (工具 → 模型设置): base URL, model,
// temperature, answer tokens and the name of the key's environment variable. Each one set here
// takes the place of the same field of config.yaml's "review:" key; the key itself is never
// kept, here or anywhere.

#include <QDialog>

#include "review/quillon.h"

class QLabel;
class QLineEdit;

namespace helmdeck {

inline constexpr const char* reviewBaseUrlKey = "review/baseUrl";
inline constexpr const char* reviewModelKey = "review/model";
inline constexpr const char* reviewTemperatureKey = "review/temperature";
inline constexpr const char* reviewMaxTokensKey = "review/maxTokens";
inline constexpr const char* reviewApiKeyEnvKey = "review/apiKeyEnv";

// config.yaml's settings with those of the window put over them.
void applyWindowReviewSettings(vorlane::quillon::Settings& settings);

class ReviewSettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit ReviewSettingsDialog(QWidget* parent = nullptr);

    QLineEdit* baseUrl() const { return m_baseUrl; }
    QLineEdit* model() const { return m_model; }
    QLineEdit* temperature() const { return m_temperature; }
    QLineEdit* maxTokens() const { return m_maxTokens; }
    QLineEdit* apiKeyEnv() const { return m_apiKeyEnv; }
    QString problem() const;
    // Stores the fields (an empty one removes its setting) when they all read; else says why.
    bool store();
    void accept() override;

private:
    QLineEdit* m_baseUrl = nullptr;
    QLineEdit* m_model = nullptr;
    QLineEdit* m_temperature = nullptr;
    QLineEdit* m_maxTokens = nullptr;
    QLineEdit* m_apiKeyEnv = nullptr;
    QLabel* m_problem = nullptr;
};

}  // namespace helmdeck
