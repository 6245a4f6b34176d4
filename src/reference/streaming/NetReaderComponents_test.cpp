// The component stream reader on component trees: roots and children,
// references between them, names, prefixes, the class allow-list and
// methods bound through the lookup root's method table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/classes/Classes.h"
#include "platform/files/MemoryStreams.h"
#include "platform/text/StrUtils.h"
#include "reference/streaming/NetReader.h"
#include "reference/streaming/comprw.h"
#include "reference/streaming/testing/StreamBytes.h"

namespace qx {
namespace {

using namespace qx::testing;

void Pressed() {}

// A component that refers to another and keeps what the reader told it.
class TGadget : public TComponent {
  QX_DECLARE_CLASS()
  explicit TGadget(TComponent* owner) : TComponent(owner) {}
  TComponent* peer = nullptr;
  int32_t size = 0;
  TMethod onPress;
  int32_t loadedCalls = 0;
  bool loadingWhenLoaded = false;
  TComponent* Peer() const { return peer; }
  void SetPeer(TComponent* value) { peer = value; }
  void Loaded() override {
    ++loadedCalls;
    loadingWhenLoaded = ComponentState().Contains(csLoading);
    TComponent::Loaded();
  }
};

const TClassInfo& TGadget::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TGadget>("TGadget", TComponent::StaticClassInfo())
                                   .Factory<TComponent*>()
                                   .Method("Pressed", reinterpret_cast<const void*>(&Pressed))
                                   .Property("Peer", &TGadget::Peer, &TGadget::SetPeer)
                                   .Field("Size", &TGadget::size)
                                   .Field("OnPress", TypeInfoNotifyEvent(), &TGadget::onPress));
  return info;
}

// Registers the fixture class for the length of a test: the registry is
// the reader's allow-list.
class RegisteredGadget {
 public:
  RegisteredGadget() { RegisterClass(TGadget::StaticClassInfo()); }
  ~RegisteredGadget() { UnRegisterClass(TGadget::StaticClassInfo()); }
  RegisteredGadget(const RegisteredGadget&) = delete;
  RegisteredGadget& operator=(const RegisteredGadget&) = delete;
};

TGadget& Kid(const TComponent& root, int32_t index) { return *static_cast<TGadget*>(root.Components(index)); }

// Root "Form" owning "Left" and "Right"; the root refers to Right, Left to
// the root, Right to Left; Left's OnPress names the root's method.
TOwned<TGadget> NewTree() {
  TOwned<TGadget> root(new TGadget(nullptr));
  root->SetName("Form");
  root->size = 1;
  auto* left = new TGadget(root.get());
  left->SetName("Left");
  left->size = 2;
  auto* right = new TGadget(root.get());
  right->SetName("Right");
  right->size = 3;
  root->peer = right;
  left->peer = root.get();
  right->peer = left;
  left->onPress = {reinterpret_cast<const void*>(&Pressed), root.get()};
  return root;
}

void ExpectTree(const TGadget& root) {
  EXPECT_EQ("Form", root.Name());
  EXPECT_EQ(1, root.size);
  ASSERT_EQ(2, root.ComponentCount());
  const TGadget& left = Kid(root, 0);
  const TGadget& right = Kid(root, 1);
  EXPECT_EQ("Left", left.Name());
  EXPECT_EQ("Right", right.Name());
  EXPECT_EQ(3, right.size);
  EXPECT_EQ(&right, root.peer);
  EXPECT_EQ(&root, left.peer);
  EXPECT_EQ(&left, right.peer);
  EXPECT_EQ(reinterpret_cast<const void*>(&Pressed), left.onPress.Code);
  EXPECT_EQ(&root, left.onPress.Data);
  for (const TGadget* gadget : {&root, &left, &right}) {
    EXPECT_EQ(1, gadget->loadedCalls) << gadget->Name();
    EXPECT_TRUE(gadget->loadingWhenLoaded) << gadget->Name();
    EXPECT_FALSE(gadget->ComponentState().Contains(csLoading)) << gadget->Name();
    EXPECT_FALSE(gadget->ComponentState().Contains(csReading)) << gadget->Name();
  }
}

TEST(TNetReaderComponents, RootWithTwoChildrenAndReferencesRoundTrips) {
  const RegisteredGadget registered;
  const TOwned<TGadget> source = NewTree();
  const std::string stream = NetObjectToString(*source);

  // Into a given root: its own components go first.
  TOwned<TGadget> given(new TGadget(nullptr));
  new TGadget(given.get());
  EXPECT_EQ(given.get(), NetObjectFromString(given.get(), stream));
  ExpectTree(*given);
  EXPECT_EQ(stream, NetObjectToString(*given));

  // Into a new root of the registered class the stream names.
  TOwned<TObject> made(NetObjectFromString(nullptr, stream));
  auto* root = dynamic_cast<TGadget*>(made.get());
  ASSERT_NE(nullptr, root);
  ExpectTree(*root);
}

TEST(TNetReaderComponents, UnknownReferencesAndMethodsStayUnassigned) {
  const RegisteredGadget registered;
  const std::string end(1, '\0');
  const std::string stream =
      Framed(N("TGadget") + N("Peer") + N("OnPress") + E(1),
             "TPF0" + N("TGadget") + N("Form") + "\x07" + N("Nobody") + "\x07" + N("NoSuchMethod") + end);
  TOwned<TGadget> root(new TGadget(nullptr));
  root->peer = root.get();
  root->onPress = {reinterpret_cast<const void*>(&Pressed), root.get()};
  NetObjectFromString(root.get(), stream);
  EXPECT_EQ(nullptr, root->peer);
  EXPECT_EQ(reinterpret_cast<const void*>(&Pressed), root->onPress.Code);  // left as it was
}

TComponent* KnownGlobally(std::string_view name) {
  static TGadget* const form = [] {
    auto* gadget = new TGadget(nullptr);
    gadget->SetName("Form");
    return gadget;
  }();
  static TGadget* const form1 = [] {
    auto* gadget = new TGadget(nullptr);
    gadget->SetName("Form_1");
    return gadget;
  }();
  if (SameText(name, "Form")) return form;
  if (SameText(name, "Form_1")) return form1;
  return nullptr;
}

TEST(TNetReaderComponents, GivenRootGetsANameNoGlobalComponentBears) {
  const RegisteredGadget registered;
  const TOwned<TGadget> source = NewTree();
  const std::string stream = NetObjectToString(*source);
  TOwned<TGadget> root(new TGadget(nullptr));
  NetObjectFromString(root.get(), stream);
  EXPECT_EQ("Form", root->Name());  // no global component is known by default

  RegisterFindGlobalComponent(&KnownGlobally);
  TOwned<TGadget> second(new TGadget(nullptr));
  NetObjectFromString(second.get(), stream);
  UnRegisterFindGlobalComponent(&KnownGlobally);
  EXPECT_EQ("Form_2", second->Name());
  EXPECT_EQ(second.get(), Kid(*second, 0).peer);  // references follow the new name
}

// A root "R" with one child record: `prefix`, class, name "Kid", Size 7.
std::string StreamWithChild(const std::string& prefix, const std::string& className = "TGadget") {
  const std::string end(1, '\0');
  return Framed(N("TGadget") + E(1) + N("Size") + E(1),
                "TPF0" + N("TGadget") + N("R") + prefix + N(className) + N("Kid") + "\x02\x07" + end + end);
}

// The failure of reading the root component with `reader`, or "no
// exception".
std::string ReadFailure(TGadget& root, TNetReader& reader) {
  try {
    reader.ReadClassName();
    reader.ReadRootComponent(&root);
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

std::string ReadFailure(TGadget& root, const std::string& stream) {
  TStringStream input(stream);
  TNetReader reader(input);
  return ReadFailure(root, reader);
}

TEST(TNetReaderComponents, PrefixFlags) {
  const RegisteredGadget registered;
  // Inherited: the child must already be there.
  TOwned<TGadget> root(new TGadget(nullptr));
  EXPECT_EQ("EReadError: Ancestor for 'Kid' not found", ReadFailure(*root, StreamWithChild("\xF1")));
  auto* kid = new TGadget(root.get());
  kid->SetName("Kid");
  EXPECT_EQ("no exception", ReadFailure(*root, StreamWithChild("\xF1")));
  EXPECT_EQ(7, kid->size);
  EXPECT_EQ(1, root->ComponentCount());

  // A child position follows flag 2; inline children are marked so.
  TOwned<TGadget> other(new TGadget(nullptr));
  EXPECT_EQ("no exception", ReadFailure(*other, StreamWithChild("\xF6\x02\x01")));
  ASSERT_EQ(1, other->ComponentCount());
  EXPECT_EQ(7, Kid(*other, 0).size);
  EXPECT_TRUE(Kid(*other, 0).ComponentState().Contains(csInline));
}

TEST(TNetReaderComponents, OnlyRegisteredComponentClassesAreMade) {
  TOwned<TGadget> root(new TGadget(nullptr));
  // Not registered: the root's own class is no licence for its children.
  EXPECT_EQ("EClassNotFound: Class TGadget not found", ReadFailure(*root, StreamWithChild("")));
  EXPECT_EQ(0, root->ComponentCount());
  {
    const RegisteredGadget registered;
    EXPECT_EQ("EClassNotFound: Class TFont not found", ReadFailure(*root, StreamWithChild("", "TFont")));
    // A handler may leave the child out; the reading goes on.
    TStringStream input(StreamWithChild("", "TMissing"));
    TNetReader reader(input);
    std::string offered;
    reader.OnError = [&offered](const std::string& message) {
      offered = message;
      return true;
    };
    EXPECT_EQ("no exception", ReadFailure(*root, reader));
    EXPECT_EQ("Class TMissing not found", offered);
    EXPECT_EQ(0, root->ComponentCount());
  }
  // With no object, an unregistered class is refused before anything is made.
  try {
    NetObjectFromString(nullptr, StreamWithChild(""));
    ADD_FAILURE() << "no exception";
  } catch (const eCompRWException& e) {
    EXPECT_EQ("Can not create object of type TGadget", e.Message());
  }
}

// A plain object holding a component outside any tree: the component is a
// nested root of its own.
class TCase : public TPersistent {
  QX_DECLARE_CLASS()
  TCase() = default;
  TOwned<TComponent> gadget;
  TComponent* Gadget() const { return gadget.get(); }
  void SetGadget(TComponent* value) {
    if (value != gadget.get()) gadget.reset(value);
  }
  int32_t after = 0;
};

const TClassInfo& TCase::StaticClassInfo() {
  static const TClassInfo info(TClassDef<TCase>("TCase", TPersistent::StaticClassInfo())
                                   .Factory<>()
                                   .Property("Gadget", &TCase::Gadget, &TCase::SetGadget)
                                   .Field("After", &TCase::after));
  return info;
}

TEST(TNetReaderComponents, NestedRootComponentIsMadeOrFilled) {
  const RegisteredGadget registered;
  TCase source;
  auto* gadget = new TGadget(nullptr);
  gadget->SetName("G");
  gadget->size = 4;
  source.gadget.reset(gadget);
  source.after = 9;
  const std::string stream = NetObjectToString(source);

  TCase empty;
  NetObjectFromString(&empty, stream);
  auto* made = dynamic_cast<TGadget*>(empty.gadget.get());
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(4, made->size);
  EXPECT_EQ("G", made->Name());
  EXPECT_EQ(9, empty.after);

  TCase filled;
  auto* present = new TGadget(nullptr);
  filled.gadget.reset(present);
  NetObjectFromString(&filled, stream);
  EXPECT_EQ(present, filled.gadget.get());
  EXPECT_EQ(4, present->size);
  EXPECT_EQ(stream, NetObjectToString(filled));
}

TEST(TNetReaderComponents, FailedReadFreesWhatItMade) {
  const RegisteredGadget registered;
  const TOwned<TGadget> source = NewTree();
  const std::string stream = NetObjectToString(*source);
  // Every cut of the stream: a clean error, nothing left half-made (the
  // sanitized run sees leaks and freed memory touched).
  for (size_t length = 0; length < stream.size(); ++length) {
    try {
      FreeObject(NetObjectFromString(nullptr, stream.substr(0, length)));
    } catch (const EReadError&) {
    } catch (const eCompRWException&) {
    }
    TOwned<TGadget> root(new TGadget(nullptr));
    try {
      NetObjectFromString(root.get(), stream.substr(0, length));
    } catch (const EReadError&) {
    } catch (const eCompRWException&) {
    }
    EXPECT_FALSE(root->ComponentState().Contains(csReading)) << length;
  }
}

}  // namespace
}  // namespace qx
