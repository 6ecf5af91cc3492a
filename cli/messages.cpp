#include "cli/messages.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cstdlib>

namespace pictra::cli {

namespace {

// One reason in both languages; %1, %2, ... stand for the parts that are carried over
// (a file's name, the system's own words for an error, a number).
struct Reason
{
    const char *en;
    const char *ja;
};

// More particular reasons before the general ones they would also match.
constexpr Reason kReasons[] = {
    {"cannot open file: not a plain file", "ファイルを開けません: 普通のファイルではありません"},
    {"cannot open file: %1", "ファイルを開けません: %1"},
    {"read error: %1", "読み込みエラー: %1"},
    {"file too large", "ファイルが大きすぎます"},
    {"image too large", "画像が大きすぎます"},
    {"unknown file format", "ファイルの形式がわかりません"},
    {"FlashPix is not supported", "FlashPix には対応していません"},
    {"folder does not exist", "フォルダがありません"},
    {"cannot create file: it is a folder", "ファイルを作れません: フォルダです"},
    {"cannot create file: %1", "ファイルを作れません: %1"},
    {"cannot replace file: %1", "ファイルを置き換えられません: %1"},
    {"write failed: %1", "書き込みに失敗しました: %1"},
    {"cannot encode: %1", "書き出す形に変換できません: %1"},
    {"out of memory", "メモリが足りません"},
    {"no image", "画像がありません"},
    {"aborted", "中止しました"},
    {"%1 does not fit the width of %2", "%1 は %2 の幅に入りません"},
    {"the copies chosen do not fit %1 (they need %2 mm of height, %3 mm are there)",
     "選んだ枚数は %1 に収まりません（高さ %2 mm が要り、入るのは %3 mm まで）"},
    {"the copies cannot be read: \"%1\" (for example A=2,E=4)", "枚数の指定が読めません: \"%1\"（例: A=2,E=4）"},
    {"size %1 is given twice", "サイズ %1 が二度指定されています"},
    {"no copies are given", "枚数が指定されていません"},
};

// The reason's pattern as an expression that matches a whole reason, each %n a group.
QRegularExpression patternOf(const QString &reason)
{
    static const QRegularExpression placeholder(QStringLiteral("%[1-9]"));
    QString expression = QStringLiteral("^");
    qsizetype from = 0;
    for (auto it = placeholder.globalMatch(reason); it.hasNext();) {
        const auto match = it.next();
        expression += QRegularExpression::escape(reason.mid(from, match.capturedStart() - from));
        expression += QStringLiteral("(.*)");
        from = match.capturedEnd();
    }
    expression += QRegularExpression::escape(reason.mid(from)) + u'$';
    return QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption);
}

// The group number of each %n in pattern, in their order there.
QList<int> placeholdersOf(const QString &pattern)
{
    QList<int> numbers;
    for (qsizetype i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == u'%' && pattern[i + 1] >= u'1' && pattern[i + 1] <= u'9')
            numbers << pattern[i + 1].digitValue();
    }
    return numbers;
}

// Puts reason, which matches from, into the shape of to.
std::optional<QString> carryOver(const QString &reason, const QString &from, const QString &to)
{
    const auto match = patternOf(from).match(reason);
    if (!match.hasMatch())
        return std::nullopt;
    const QList<int> numbers = placeholdersOf(from);
    QString result = to;
    for (int i = 0; i < numbers.size(); ++i)
        result.replace(u'%' + QString::number(numbers[i]), match.captured(i + 1));
    return result;
}

} // namespace

bool japaneseMessages()
{
    // The first of these that is set names the locale for messages.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return QString::fromLocal8Bit(value).startsWith(QLatin1String("ja"));
    }
    return false;
}

QString text(const char *ja, const char *en)
{
    return QString::fromUtf8(japaneseMessages() ? ja : en);
}

QString parserProblem(const QCommandLineParser &parser)
{
    if (!parser.unknownOptionNames().isEmpty())
        return text("知らないオプションです: ", "unknown option: ") + parser.unknownOptionNames().join(u' ');
    return text("値のないオプションがあります: ", "an option lacks its value: ") + parser.errorText();
}

QString reasonText(const QString &reason)
{
    const bool japanese = japaneseMessages();
    for (const Reason &r : kReasons) {
        const QString en = QString::fromUtf8(r.en);
        const QString ja = QString::fromUtf8(r.ja);
        // Already in the language wanted.
        if (patternOf(japanese ? ja : en).match(reason).hasMatch())
            return reason;
        if (const auto other = japanese ? carryOver(reason, en, ja) : carryOver(reason, ja, en))
            return *other;
    }
    return reason;
}

} // namespace pictra::cli
