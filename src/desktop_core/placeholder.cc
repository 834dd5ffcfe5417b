// The desktop core library; its components live in the subfolders.
namespace brim {}
