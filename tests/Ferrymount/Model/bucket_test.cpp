// Reading the engine's search pages and bucket lists.
#include <gtest/gtest.h>

#include <QSet>

#include "Ferrymount/Model/Bucket.h"
#include "Ferrymount/Model/BucketSettings.h"

namespace {

using namespace ferrymount;

// The second item has a number for its name and a boolean for its id. It is kept, with each value
// turned into text, rather than dropped.
TEST(SearchPageTest, HitsMoreAndFailures) {
  const SearchPage page = parseSearchPage(
      R"({"items":[{"path":"/b/a.txt","name":"a.txt","itemID":"/b/a.txt","mtime":1700000000.75,"size":12},)"
      R"({"name":7,"itemID":true}],"more":true,"status":"success"})");
  ASSERT_EQ(page.results.size(), 2);
  EXPECT_TRUE(page.more);
  EXPECT_FALSE(page.failure);
  EXPECT_EQ(page.results[0].path, "/b/a.txt");
  EXPECT_EQ(page.results[0].identifier, "/b/a.txt");
  EXPECT_EQ(page.results[0].size, 12u);
  // The fraction of a second is dropped.
  EXPECT_EQ(page.results[0].mtime.toSecsSinceEpoch(), 1700000000);
  // Numbers and booleans in their text form; a missing size is 0 and a missing path empty.
  EXPECT_EQ(page.results[1].name, "7");
  EXPECT_EQ(page.results[1].identifier, "true");
  EXPECT_EQ(page.results[1].size, 0u);
  EXPECT_EQ(page.results[1].path, "");

  // Each case is a reply that yields no hits; failure is the expected message, or null where the
  // page is simply empty.
  struct Case {
    const char* text;
    bool more;
    const char* failure;  // null: none
  };
  // Text that is not JSON, or a "more" that is not a boolean, gives an empty page with no failure.
  // A status of "error" is a failure carrying the reply's message, or "The search failed" when
  // there is none. It also sets more to false even when the reply said true, so paging stops.
  for (const Case& c : {
           Case{"not json", false, nullptr},
           Case{"", false, nullptr},
           Case{R"({"items":null,"more":false,"status":"success"})", false, nullptr},
           Case{R"({"more":"yes"})", false, nullptr},
           // A failed page is a failure, not a search without hits, and it is the last.
           Case{R"({"items":null,"message":"Invalid credentials","more":true,"status":"error"})", false,
                "Invalid credentials"},
           Case{R"({"items":null,"more":false,"status":"error"})", false, "The search failed"},
       }) {
    SCOPED_TRACE(c.text);
    const SearchPage got = parseSearchPage(c.text);
    EXPECT_TRUE(got.results.isEmpty());
    EXPECT_EQ(got.more, c.more);
    EXPECT_EQ(got.failure.has_value(), c.failure != nullptr);
    // Compared only when both sides are present; a missing failure is already reported by the line
    // above.
    if (c.failure && got.failure) {
      EXPECT_EQ(*got.failure, c.failure);
    }
  }
}

// Equality joins path and name. "a/b" + "c" and "a/" + "bc" both give "a/bc", so a and b are equal
// despite different ids and sizes. c gives "a/bd" and differs even though it shares a's id.
TEST(SearchPageTest, HitsAreTheSameItemWhenPathAndNameJoinToTheSameText) {
  const SearchResult a("a/b", "c", "1", {}, 0);
  const SearchResult b("a/", "bc", "2", {}, 5);
  const SearchResult c("a/b", "d", "1", {}, 0);
  EXPECT_EQ(a, b);
  // Equal hits keep their own ids, so they can still be told apart.
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a == c);
  // The set holds two entries because the hash agrees with this equality and folds a and b into
  // one.
  EXPECT_EQ(QSet<SearchResult>({a, b, c}).size(), 2);
}

// Entries without a text name are skipped: {"name":3}, {"ctime":5} and the bare string "x" go,
// leaving photos and logs in order. The second argument becomes each bucket's domain.
TEST(BucketListTest, ListsNullAndFailedReplies) {
  const auto list = parseBucketList(
      R"([{"name":"photos","ctime":1600000000},{"name":3},{"ctime":5},"x",{"name":"logs"}])", "ENGINE");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2);
  EXPECT_EQ((*list)[0].name, "photos");
  EXPECT_EQ((*list)[0].domain, "ENGINE");
  // ctime is read as whole seconds since the epoch.
  EXPECT_EQ((*list)[0].ctime.toSecsSinceEpoch(), 1600000000);
  EXPECT_EQ((*list)[1].name, "logs");
  // "null" is an account without buckets; the empty reply of a failed listing is no list.
  EXPECT_EQ(parseBucketList("null", "ENGINE"), QList<Bucket>{});
  // An empty reply or a JSON object is nullopt, whereas a JSON null, above, is an engaged empty
  // list.
  EXPECT_FALSE(parseBucketList("", "ENGINE"));
  EXPECT_FALSE(parseBucketList(R"({"error":"x"})", "ENGINE"));
}

}  // namespace

namespace settings {

using namespace ferrymount;

// Checks that allCases<T> has count values and that the first and last have the given texts. It
// also checks that each value's text maps back to that value; EncryptionType, for example, has
// five cases, from "AES256" to "Loading".
template <typename T>
void expectRoundTrip(const char* first, const char* last, qsizetype count) {
  const QList<T> cases = allCases<T>();
  ASSERT_EQ(cases.size(), count);
  EXPECT_EQ(rawValue(cases.first()), first);
  EXPECT_EQ(rawValue(cases.last()), last);
  for (T value : cases) EXPECT_EQ(fromRawValue<T>(rawValue(value)), value);
}

TEST(S3SettingTypesTest, TextsRoundTripExactlyAndNothingElseMatches) {
  expectRoundTrip<EncryptionType>("AES256", "Loading", 5);
  expectRoundTrip<StorageClassType>("STANDARD", "OUTPOSTS", 8);
  expectRoundTrip<VersioningType>("ENABLED", "Loading", 3);
  expectRoundTrip<AccelerationType>("ENABLED", "Loading", 3);
  expectRoundTrip<LoggingType>("ENABLED", "Loading", 3);
  expectRoundTrip<GlacierRestoreType>("bulk", "expedited", 3);
  expectRoundTrip<ModalMode>("encryption", "advanced", 11);
  expectRoundTrip<BucketRegion>("US East (Ohio) - us-east-2", "AWS GovCloud (US-West) - us-gov-west-1", 25);

  EXPECT_EQ(fromRawValue<EncryptionType>("None"), EncryptionType::none);
  EXPECT_EQ(fromRawValue<EncryptionType>("aws:kms"), EncryptionType::kms);
  // A case's name need not match its text: "DEEP_ARCHIVE" is glacierDeepArchive, and rrs is
  // written "REDUCED_REDUNDANCY".
  EXPECT_EQ(fromRawValue<StorageClassType>("DEEP_ARCHIVE"), StorageClassType::glacierDeepArchive);
  EXPECT_EQ(rawValue(StorageClassType::rrs), "REDUCED_REDUNDANCY");
  EXPECT_EQ(fromRawValue<BucketRegion>("Europe (Ireland) - eu-west-1"), BucketRegion::eu_west_1);
  // Case counts, and a bare region code is not a region's text.
  for (const char* text : {"NONE", "aes256", "Enabled", "enabled", "GLACIER_DEEP_ARCHIVE", "eu-west-1", ""}) {
    // Matching is exact and case-sensitive. "NONE", "aes256", "Enabled" and "enabled" match none
    // of these types, a bare region code is not a region's text, and the empty text is no value of
    // any of the four types.
    SCOPED_TRACE(text);
    EXPECT_FALSE(fromRawValue<EncryptionType>(text));
    EXPECT_FALSE(fromRawValue<VersioningType>(text));
    EXPECT_FALSE(fromRawValue<StorageClassType>(text));
    EXPECT_FALSE(fromRawValue<BucketRegion>(text));
  }
  // Grants to one grantee share their id.
  EXPECT_EQ((S3Grant{"READ", {"a", "X1"}}).id(), (S3Grant{"WRITE", {"b", "X1"}}).id());
}

TEST(S3SettingTypesTest, FriendlyRegionIsTheFirstTextEndingWithTheCode) {
  // friendlyRegion scans the region texts in table order for the first one that ends with the
  // stored code, so "east-1" gives the N. Virginia text. An empty region shows "loading", and a
  // code with no match, or one in upper case, is shown as stored.
  const std::pair<const char*, const char*> cases[] = {
      {"", "loading"},
      {"eu-west-1", "Europe (Ireland) - eu-west-1"},
      {"us-gov-west-1", "AWS GovCloud (US-West) - us-gov-west-1"},
      {"east-1", "US East (N. Virginia) - us-east-1"},  // first of several that end so
      {"us-east-1", "US East (N. Virginia) - us-east-1"},
      {"sa-east-1", "South America (S\xC3\xA3o Paulo) - sa-east-1"},
      {"ap-south-2", "ap-south-2"},  // not in the table
      {"EU-WEST-1", "EU-WEST-1"},    // case counts
  };
  for (const auto& [region, shown] : cases) {
    Bucket bucket("b", {}, "D");
    bucket.region = region;
    // The expected texts are decoded as UTF-8, so a non-ASCII region name is compared as text
    // rather than as bytes.
    EXPECT_EQ(bucket.friendlyRegion(), QString::fromUtf8(shown)) << region;
  }
}

TEST(BucketModelTest, NewBucketsIdentityAndCopies) {
  // Bucket takes a name, a creation time and a domain. The id is the name and the path prepends
  // "/", so a default bucket's path is just "/".
  Bucket fresh("photos", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), "ENGINE-A");
  EXPECT_EQ(fresh.id(), "photos");
  EXPECT_EQ(fresh.path(), "/photos");
  EXPECT_EQ(Bucket().path(), "/");
  EXPECT_TRUE(fresh.region.isEmpty());
  // Settings read from the service start as loading, the storage class as standard, and each
  // document as the "No policy set" placeholder.
  EXPECT_EQ(fresh.versioningEnabled, VersioningType::loading);
  EXPECT_EQ(fresh.encryptionEnabled, EncryptionType::loading);
  EXPECT_EQ(fresh.storageClassType, StorageClassType::standard);
  EXPECT_EQ(fresh.bucketPolicy, "No policy set");
  // A new bucket has no clean copy and is not dirty. ACL is compared as a handle, so two new
  // buckets of the same name and domain still get separate grant lists.
  EXPECT_FALSE(fresh.cleanBucket);
  EXPECT_FALSE(fresh.dirty);
  // Separate buckets have separate grant lists.
  EXPECT_NE(fresh.ACL, Bucket("photos", {}, "ENGINE-A").ACL);

  // The same name is the same bucket, whatever else differs; sameBucket also asks for the drive.
  Bucket elsewhere("photos", {}, "ENGINE-B");
  elsewhere.region = "eu-west-1";
  // == and qHash look only at the name and ignore region and domain; sameBucket also compares the
  // domain.
  EXPECT_EQ(fresh, elsewhere);
  EXPECT_EQ(qHash(fresh), qHash(elsewhere));
  EXPECT_FALSE(fresh.sameBucket(elsewhere));

  // keepCleanCopy snapshots the current values as the clean copy.
  fresh.keepCleanCopy();
  fresh.bucketChanges = {BucketChanges::cors};
  fresh.dirty = true;
  // copy carries over the values, the dirty flag and the waiting changes, but not the clean copy,
  // and it shares the grant list handle. Plain fields such as bucketPolicy are independent
  // afterwards.
  Bucket twin = fresh.copy();
  EXPECT_FALSE(twin.cleanBucket);
  EXPECT_EQ(twin.ACL, fresh.ACL);  // the grant list is shared
  EXPECT_TRUE(twin.dirty);
  EXPECT_EQ(twin.bucketChanges, fresh.bucketChanges);
  twin.bucketPolicy = "{}";
  EXPECT_EQ(fresh.bucketPolicy, "No policy set");
  // The snapshot has no clean copy of its own, so clean copies do not nest.
  EXPECT_FALSE(fresh.cleanBucket->cleanBucket);
}

TEST(BucketModelTest, EditsAgainstTheCleanCopy) {
  Bucket bucket("b", {}, "D");
  bucket.versioningEnabled = VersioningType::enabled;
  bucket.cors = "<CORSConfiguration/>";
  // Without a clean copy nothing is tracked.
  bucket.versioningEnabled = VersioningType::disabled;
  // Without a clean copy, trackEdits has nothing to compare against, so the disabled versioning
  // counts as no change.
  bucket.trackEdits();
  EXPECT_FALSE(bucket.dirty);
  bucket.versioningEnabled = VersioningType::enabled;
  // From here on, enabled versioning and the short CORS document are the clean values.
  bucket.keepCleanCopy();

  // A tracked field that differs from the clean copy adds its change to bucketChanges and sets
  // dirty.
  bucket.versioningEnabled = VersioningType::disabled;
  bucket.trackEdits();
  EXPECT_TRUE(bucket.dirty);
  EXPECT_EQ(bucket.bucketChanges, QList<BucketChanges>{BucketChanges::versioning});
  // A second edit elsewhere keeps the first one waiting; changes wait in the order they are sent.
  bucket.cors = "<CORSConfiguration><CORSRule/></CORSConfiguration>";
  bucket.trackEdits();
  EXPECT_EQ(bucket.bucketChanges, (QList<BucketChanges>{BucketChanges::versioning, BucketChanges::cors}));
  // Going back to the clean copy's value drops just that change.
  bucket.cors = "<CORSConfiguration/>";
  // Setting CORS back to the clean text removes only the CORS change; versioning still waits.
  bucket.trackEdits();
  EXPECT_EQ(bucket.bucketChanges, QList<BucketChanges>{BucketChanges::versioning});
  // With both fields back at their clean values, dirty clears and the list empties.
  bucket.versioningEnabled = VersioningType::enabled;
  bucket.trackEdits();
  EXPECT_FALSE(bucket.dirty);
  EXPECT_TRUE(bucket.bucketChanges.isEmpty());
  // Storage class and logging are not sent as changes.
  bucket.storageClassType = StorageClassType::glacier;
  // Storage class and logging now differ from the clean copy, but they add no change and leave the
  // bucket clean.
  bucket.loggingEnabled = LoggingType::enabled;
  bucket.trackEdits();
  EXPECT_FALSE(bucket.dirty);

  // A change the service took becomes part of the clean copy: choosing the old value again is a
  // change to send, not a return to what the service holds.
  const QString first = R"({"Version":"2012-10-17"})";
  // Each round edits the policy, takes a copy as the sent state, and then applied writes that
  // policy into the clean copy. After the second round the clean policy is "{}", so returning to
  // the first policy is a new change.
  for (const QString& policy : {first, QString("{}")}) {
    bucket.bucketPolicy = policy;
    bucket.trackEdits();
    const Bucket sent = bucket.copy();
    bucket.applied(BucketChanges::policy, sent);
    EXPECT_FALSE(bucket.dirty);
    EXPECT_EQ(bucket.cleanBucket->bucketPolicy, sent.bucketPolicy);
  }
  bucket.bucketPolicy = first;
  bucket.trackEdits();
  EXPECT_EQ(bucket.bucketChanges, QList<BucketChanges>{BucketChanges::policy});
  // The text shown for a bucket without a document is no document: typed over one the service
  // holds, it waits for nothing and is never sent.
  const std::pair<QString Bucket::*, BucketChanges> documents[] = {{&Bucket::bucketPolicy, BucketChanges::policy},
                                                                    {&Bucket::cors, BucketChanges::cors},
                                                                    {&Bucket::lifecycle, BucketChanges::lifecycle},
                                                                    {&Bucket::replication, BucketChanges::replication}};
  // Member pointers let one loop check each of the four documents together with its change.
  for (const auto& [document, change] : documents) {
    const QString was = bucket.*document;
    // The shown text is kNoPolicySet while the clean copy holds "<held/>". This counts as no edit,
    // and even with the change forced into bucketChanges, setCommands sends nothing for it.
    bucket.*document = kNoPolicySet;
    bucket.cleanBucket.get()->*document = "<held/>";
    bucket.trackEdits();
    EXPECT_FALSE(bucket.dirty);
    bucket.bucketChanges = {change};
    EXPECT_TRUE(setCommands(bucket).isEmpty());
    // Both sides are restored to the previous document so that the next document starts out clean.
    bucket.*document = was;
    bucket.cleanBucket.get()->*document = was;
  }
  // Re-tracks after the loop's forced bucketChanges so that the list matches the fields again.
  bucket.trackEdits();

  // Two changes sent at once, answered in either order: the refused one goes back, the taken one
  // stays, and an edit typed while they were on their way still waits.
  for (bool refusalFirst : {true, false}) {
    // Runs twice, once for each order in which the two answers can arrive.
    SCOPED_TRACE(refusalFirst);
    // At this point the clean copy holds enabled versioning and the current policy.
    bucket.keepCleanCopy();
    bucket.cors = "<CORSConfiguration><CORSRule>";
    bucket.versioningEnabled = VersioningType::disabled;
    bucket.trackEdits();
    // both is the state that was sent for the CORS and versioning changes.
    const Bucket both = bucket.copy();
    // Edited after sending: "{} ", with its space, differs from the clean policy, so the policy
    // waits as a third change.
    bucket.bucketPolicy = "{} ";
    bucket.trackEdits();
    // refused restores CORS from the clean copy, and applied moves the sent versioning value into
    // it. Either order ends the same way, with only the policy change left.
    if (refusalFirst) bucket.refused(BucketChanges::cors);
    bucket.applied(BucketChanges::versioning, both);
    if (!refusalFirst) bucket.refused(BucketChanges::cors);
    EXPECT_EQ(bucket.cors, bucket.cleanBucket->cors);
    EXPECT_EQ(bucket.versioningEnabled, VersioningType::disabled);
    EXPECT_EQ(bucket.cleanBucket->versioningEnabled, VersioningType::disabled);
    EXPECT_EQ(bucket.bucketChanges, QList<BucketChanges>{BucketChanges::policy});
    // Undoing the policy edit and re-enabling versioning sets up the next round, whose
    // keepCleanCopy snapshots these values.
    bucket.bucketPolicy = bucket.cleanBucket->bucketPolicy;
    bucket.versioningEnabled = VersioningType::enabled;
  }
}

}  // namespace settings

namespace replies {

using namespace ferrymount;

// A bucket as the store holds it after selection: tracked against a clean copy.
Bucket tracked() {
  // The clean copy, made at once, lets each read case check that values land in both the bucket
  // and its clean copy.
  Bucket bucket("b", {}, "D");
  bucket.keepCleanCopy();
  return bucket;
}

TEST(BucketRepliesTest, EveryReplyEitherSetsTheSettingInBothOrChangesNothing) {
  // failure is the text an engine reports with a reply; only the noEngine cases give one.
  const std::optional<QString> none;
  struct Case {
    BucketSetting setting;
    std::string reply;
    std::optional<QString> failure;
    // What the setting reads afterwards; null: the read failed and nothing changed.
    const char* shown;
  };
  const QString noEngine = "The drive's engine cannot be reached";
  // The region is taken from the x-amz-bucket-region header whatever its case, and a reply without
  // that header reads as us-east-1. Not-configured error codes read as "No policy set", while
  // other error documents, "error" and empty replies are failures. Policy JSON is re-indented;
  // CORS XML gets a declaration and a two-space indent. The encryption key id is the part of the
  // ARN after "key/". Disabled logging leaves the target bucket and prefix empty, hence the two
  // trailing spaces.
  const Case cases[] = {
      {BucketSetting::region, R"({"x-amz-bucket-region":"eu-west-1"})", none, "eu-west-1"},
      {BucketSetting::region, R"({"X-Amz-Bucket-Region":"ap-south-1"})", none, "ap-south-1"},
      {BucketSetting::region, R"({"content-length":"0"})", none, "us-east-1"},
      {BucketSetting::region, "not json", none, nullptr},
      {BucketSetting::region, "error", none, nullptr},
      {BucketSetting::region, "", noEngine, nullptr},
      {BucketSetting::policy, R"({"Version":"2012-10-17","Statement":[]})", none,
       "{\n  \"Version\": \"2012-10-17\",\n  \"Statement\": []\n}"},
      {BucketSetting::policy, "<Error><Code>NoSuchBucketPolicy</Code><Message>none</Message></Error>", none,
       "No policy set"},
      {BucketSetting::policy, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", none, nullptr},
      {BucketSetting::policy, "error", none, nullptr},
      {BucketSetting::policy, "", none, nullptr},
      {BucketSetting::policy, "", noEngine, nullptr},
      {BucketSetting::cors, "<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>",
       none,
       "<?xml version=\"1.0\"?>\n<CORSConfiguration>\n  <CORSRule>\n    <AllowedMethod>GET</AllowedMethod>\n  </CORSRule>\n"
       "</CORSConfiguration>"},
      {BucketSetting::cors, "<Error><Code>NoSuchCORSConfiguration</Code></Error>", none, "No policy set"},
      {BucketSetting::cors, "error", none, nullptr},
      // Only the bucket policy is JSON: another document that is JSON is kept as it came.
      {BucketSetting::lifecycle, R"({"Rules":[]})", none, R"({"Rules":[]})"},
      {BucketSetting::replication, "<Error><Code>ReplicationConfigurationNotFoundError</Code></Error>", none,
       "No policy set"},
      {BucketSetting::replication, "", none, nullptr},
      {BucketSetting::versioning, "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>", none,
       "ENABLED"},
      {BucketSetting::versioning, "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>", none,
       "DISABLED"},
      {BucketSetting::versioning, "<VersioningConfiguration/>", none, "DISABLED"},
      {BucketSetting::versioning, "<Error><Code>NoSuchBucket</Code></Error>", none, nullptr},
      {BucketSetting::acceleration, "<AccelerateConfiguration><Status>Enabled</Status></AccelerateConfiguration>", none,
       "ENABLED"},
      {BucketSetting::acceleration, "error", none, nullptr},
      {BucketSetting::encryption,
       "<ServerSideEncryptionConfiguration><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>aws:kms"
       "</SSEAlgorithm><KMSMasterKeyID>arn:aws:kms:eu-west-1:1:key/k-9</KMSMasterKeyID>"
       "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>",
       none, "aws:kms k-9"},
      {BucketSetting::encryption, "<Error><Code>ServerSideEncryptionConfigurationNotFoundError</Code></Error>", none,
       "None "},
      {BucketSetting::encryption, "<Error><Code>AccessDenied</Code></Error>", none, nullptr},
      {BucketSetting::logging,
       "<BucketLoggingStatus><LoggingEnabled><TargetBucket>logs</TargetBucket><TargetPrefix>a/</TargetPrefix>"
       "</LoggingEnabled></BucketLoggingStatus>",
       none, "ENABLED logs a/"},
      {BucketSetting::logging, "<BucketLoggingStatus/>", none, "DISABLED  "},
      {BucketSetting::acl,
       "<AccessControlPolicy><Owner><ID>o1</ID><DisplayName>me</DisplayName></Owner><AccessControlList>"
       "<Grant><Grantee><ID>o1</ID><DisplayName>me</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant>"
       "<Grant><Grantee><URI>http://acs/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>"
       "</AccessControlList></AccessControlPolicy>",
       none, "me o1 FULL_CONTROL:o1 READ:http://acs/AllUsers"},
      {BucketSetting::acl, "error", none, nullptr},
  };
  // Flattens each setting into one string so that a single case table covers every kind. Grants
  // appear as permission:id, where the id is the grantee's ID or its URI.
  auto shown = [](BucketSetting setting, const Bucket& b) -> QString {
    switch (setting) {
      case BucketSetting::region: return b.region;
      case BucketSetting::policy: return b.bucketPolicy;
      case BucketSetting::cors: return b.cors;
      case BucketSetting::lifecycle: return b.lifecycle;
      case BucketSetting::replication: return b.replication;
      case BucketSetting::versioning: return rawValue(b.versioningEnabled);
      case BucketSetting::acceleration: return rawValue(b.accelerationEnabled);
      case BucketSetting::encryption: return rawValue(b.encryptionEnabled) + " " + b.encryptionKeyID;
      case BucketSetting::logging:
        return rawValue(b.loggingEnabled) + " " + b.loggingTargetBucket + " " + b.loggingTargetPrefix;
      case BucketSetting::acl: {
        QStringList grants;
        for (const S3Grant& g : b.ACL->ACL) grants.append(g.permission + ":" + g.id());
        return b.owner.displayName + " " + b.owner.ID + " " + grants.join(' ');
      }
    }
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(settingTitle(c.setting).toStdString() + ": " + c.reply);
    Bucket bucket = tracked();
    // Taken before the read so that a failure case can check the setting was left untouched.
    const QString before = shown(c.setting, bucket);
    const std::optional<QString> why = readReply(c.setting, bucket, c.reply, c.failure);
    // A null expected value means the read failed. why then holds a non-empty reason and the
    // setting is unchanged; when the engine gave a failure, that text is the reason.
    if (!c.shown) {
      ASSERT_TRUE(why);
      EXPECT_FALSE(why->isEmpty());
      EXPECT_EQ(shown(c.setting, bucket), before);
      if (c.failure) {
        EXPECT_EQ(*why, *c.failure);
      }
      continue;
    }
    // A successful read returns no reason and writes the same value to the bucket and to its clean
    // copy.
    EXPECT_FALSE(why) << why->toStdString();
    EXPECT_EQ(shown(c.setting, bucket), QString::fromUtf8(c.shown));
    EXPECT_EQ(shown(c.setting, *bucket.cleanBucket), QString::fromUtf8(c.shown));
    // A read is not an edit.
    bucket.trackEdits();
    // Both sides were set, so tracking finds no difference.
    EXPECT_FALSE(bucket.dirty);
  }
}

TEST(BucketRepliesTest, MetaDataAndSetCommands) {
  Bucket bucket = tracked();
  // Object metadata fills in the encryption, its key id (the part of the ARN after "key/") and the
  // storage class, on the bucket only; the clean copy keeps loading.
  EXPECT_FALSE(readMetaData(bucket,
                            R"({"x-amz-server-side-encryption":"aws:kms",)"
                            R"("x-amz-server-side-encryption-aws-kms-key-id":"arn:aws:kms:r:1:key/abc",)"
                            R"("x-amz-storage-class":"STANDARD_IA"})",
                            std::nullopt));
  EXPECT_EQ(bucket.encryptionEnabled, EncryptionType::kms);
  EXPECT_EQ(bucket.encryptionKeyID, "abc");
  EXPECT_EQ(bucket.storageClassType, StorageClassType::standardIA);
  EXPECT_EQ(bucket.cleanBucket->encryptionEnabled, EncryptionType::loading);  // not mirrored
  // Texts the types lack leave the fields as they were.
  EXPECT_FALSE(readMetaData(bucket, R"({"x-amz-storage-class":"COLD"})", std::nullopt));
  // An unknown storage class text is no failure and keeps the previous value, whereas a reply that
  // is not JSON is a failure.
  EXPECT_EQ(bucket.storageClassType, StorageClassType::standardIA);
  EXPECT_TRUE(readMetaData(bucket, "error", std::nullopt));

  // Sent in a fixed order, whatever order they were queued in; set commands name the bare bucket.
  bucket.bucketChanges = {BucketChanges::cors, BucketChanges::storageClass, BucketChanges::versioning,
                          BucketChanges::logging, BucketChanges::encryption};
  bucket.cors = "<CORSConfiguration/>";
  bucket.encryptionEnabled = EncryptionType::none;
  bucket.encryptionKeyID.clear();
  // The changes were queued as CORS, storage class, versioning, logging, encryption. They are sent
  // as versioning, encryption, CORS, and storage class and logging yield no command at all.
  const QList<SetCommand> commands = setCommands(bucket);
  ASSERT_EQ(commands.size(), 3);
  EXPECT_EQ(commands[0].request,
            (nlohmann::json{{"command", "setBucketVersioning"}, {"identifier", "b"}, {"enable", false}}));
  EXPECT_EQ(commands[1].request, (nlohmann::json{{"command", "setBucketEncryption"},
                                                 {"identifier", "b"},
                                                 {"encryptionType", "None"},
                                                 {"encryptionKeyID", ""}}));
  EXPECT_EQ(commands[2].request,
            (nlohmann::json{{"command", "setBucketCORS"}, {"identifier", "b"}, {"cors", "<CORSConfiguration/>"}}));
  // Read requests use the path "/b", unlike set commands.
  EXPECT_EQ(readRequest(BucketSetting::region, bucket),
            (nlohmann::json{{"command", "getObjectMetadata"}, {"identifier", "/b"}}));

  // A success status gives no failure and an error object gives its message. A reply that is not
  // JSON gives a generic refusal, and an empty reply that came with an engine failure gives that
  // failure.
  EXPECT_FALSE(applyFailure(R"({"status":"success"})", std::nullopt));
  EXPECT_EQ(applyFailure(R"({"code":"NoSuchBucket","message":"The bucket does not exist","status":"error"})", std::nullopt),
            "The bucket does not exist");
  EXPECT_EQ(applyFailure("error", std::nullopt), "The service refused the change");
  EXPECT_EQ(applyFailure("", QString("The drive's engine cannot be reached")), "The drive's engine cannot be reached");
}

TEST(BucketRepliesTest, CORSRulesInJSONAreSentAsTheXMLTheServiceTakesAndOtherTextIsRefused) {
  // One rule carries every field and the second only methods and origins. Both the JSON list form
  // and the object form holding CORSRules become the same XML: the service's namespace, one
  // singular element per list item, and absent fields left out.
  const QString rule =
      R"({"ID":"web","AllowedHeaders":["Authorization"],"AllowedMethods":["GET","PUT"],)"
      R"("AllowedOrigins":["https://a.example"],"ExposeHeaders":["ETag"],"MaxAgeSeconds":3000})";
  const QString xml =
      R"(<CORSConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><CORSRule><ID>web</ID>)"
      R"(<AllowedHeader>Authorization</AllowedHeader><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>)"
      R"(<AllowedOrigin>https://a.example</AllowedOrigin><ExposeHeader>ETag</ExposeHeader>)"
      R"(<MaxAgeSeconds>3000</MaxAgeSeconds></CORSRule>)"
      R"(<CORSRule><AllowedMethod>GET</AllowedMethod><AllowedOrigin>*</AllowedOrigin></CORSRule></CORSConfiguration>)";
  const QString second = R"({"AllowedMethods":["GET"],"AllowedOrigins":["*"]})";
  const QString written = R"(<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>)";
  // Each case goes through trackEdits and setCommands, the same path that applying takes.
  const struct {
    QString text;
    QString sent;     // the document sent, when it is sent
    QString refusal;  // the start of why not, when it is not
  } cases[] = {
      {"[" + rule + "," + second + "]", xml, {}},
      {"\n {\"CORSRules\": [" + rule + "," + second + "]}\n", xml, {}},
      {written, written, {}},
      {"  <CORSConfiguration><CORSRule>", "  <CORSConfiguration><CORSRule>", {}},  // the service judges XML
      {"not a configuration", {}, "The CORS configuration is neither XML nor JSON (illegal value at character"},
      {"[" + rule, {}, "The CORS configuration is neither XML nor JSON"},
      {"{}", {}, "A CORS configuration in JSON is a list of rules, or an object holding that list"},
      {R"({"CORSRules":[)" + second + R"(],"Other":1})", {}, "A CORS configuration in JSON is a list of rules"},
      {"[]", {}, "The CORS configuration holds no rule."},
      {"[" + second + ",3]", {}, "CORS rule 2 is not an object."},
      {R"([{"AllowedOrigins":["*"]}])", {}, R"(CORS rule 1 has no "AllowedMethods": a rule needs at least one.)"},
      {R"([{"AllowedMethods":["GET"],"AllowedOrigins":[]}])", {}, R"(CORS rule 1 has no "AllowedOrigins")"},
      {R"([{"AllowedMethods":["GET"],"AllowedOrigins":["*"],"AllowedOrigin":["*"]}])", {},
       R"(CORS rule 1 has "AllowedOrigin", which is not a field of a CORS rule.)"},
      {R"([{"AllowedMethods":["GET",7],"AllowedOrigins":["*"]}])", {}, R"(CORS rule 1: "AllowedMethods" is not a list of texts.)"},
      {R"([{"AllowedMethods":["GET"],"AllowedOrigins":"*"}])", {}, R"(CORS rule 1 has no "AllowedOrigins")"},
      {R"([{"AllowedMethods":["GET"],"AllowedOrigins":["*"],"MaxAgeSeconds":-1}])", {},
       R"(CORS rule 1: "MaxAgeSeconds" is not a whole number of seconds.)"},
      {R"([{"AllowedMethods":["GET"],"AllowedOrigins":["*"],"MaxAgeSeconds":"60"}])", {}, R"(CORS rule 1: "MaxAgeSeconds")"},
      {R"([{"AllowedMethods":["GET"],"AllowedOrigins":["*"],"ID":5}])", {}, R"(CORS rule 1: "ID" is not a text.)"},
  };
  // Each case yields exactly one CORS command; text that cannot be sent comes back as a command
  // carrying a refusal rather than being dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    Bucket bucket = tracked();
    bucket.cors = c.text;
    bucket.trackEdits();
    const QList<SetCommand> commands = setCommands(bucket);
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(commands[0].change, BucketChanges::cors);
    // Text beginning with "<", leading spaces included, is sent verbatim even when malformed. Only
    // JSON is checked, and a refusal names the rule by its position counted from 1, so the number
    // 3 in the list is rule 2.
    if (c.refusal.isEmpty()) {
      EXPECT_EQ(commands[0].refusal, "");
      EXPECT_EQ(commands[0].request, (nlohmann::json{{"command", "setBucketCORS"}, {"identifier", "b"},
                                                      {"cors", c.sent.toStdString()}}));
    } else {
      // Refusals are matched by prefix. An "AllowedOrigins" given as a string reads as missing,
      // and an unknown field such as the singular "AllowedOrigin" is refused. MaxAgeSeconds must
      // be a non-negative whole number, not a string.
      EXPECT_TRUE(commands[0].refusal.startsWith(c.refusal)) << commands[0].refusal.toStdString();
    }
  }
}

}  // namespace replies
