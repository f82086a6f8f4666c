// The key control of the encryption panes: an editable list of a bucket region's KMS key aliases,
// shown without their "alias/" prefix. Choosing an alias announces its key id, never its name.
#pragma once

#include <QComboBox>
#include <QString>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferrymount {
class BucketService;
}

namespace ferrymount::s3 {

class KMSKeyComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit KMSKeyComboBox(QWidget* parent = nullptr);

  // Asks the drive's engine (`domain`, through `service`, which must outlive the request) for the
  // aliases of the region of the bucket `identifier`, 10 ms from now. An answer that holds no
  // alias list leaves the list as it is.
  void fetchKeys(BucketService& service, const QString& identifier, const QString& domain);
  // Takes a "listKMS" answer: its "Aliases" that have a key id replace the list, in their order.
  // False, with the list unchanged, when the answer holds no alias list.
  bool takeAliases(const std::string& reply);

  // The entries as the answer gave them.
  const std::vector<nlohmann::json>& aliases() const { return aliases_; }
  // The entry whose alias is "alias/" followed by `text` exactly; -1 when none is.
  int indexOfAlias(const QString& text) const;

 signals:
  // The user chose the alias whose key has this id.
  void keyChosen(const QString& keyId);

 private:
  std::vector<nlohmann::json> aliases_;
};

}  // namespace ferrymount::s3
